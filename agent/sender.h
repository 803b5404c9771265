// Delivery of reports: each report is encoded once (compact JSON in a gzip
// stream), written to the spool so that it survives a restart, queued, and
// posted to the server strictly in order by one delivery thread, with retries.
// Reports older than one hour are dropped from the head of the queue, the
// oldest ones also when the queue outgrows spool_max_bytes. Every report that
// leaves the queue undelivered is counted.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "clock.h"
#include "config.h"
#include "error.h"
#include "http.h"
#include "messages.h"

namespace agent {

// The wire form of a report: compact JSON in a gzip stream (level 9, no name,
// no comment, modification time zero).
Result<std::string> Encode(const Report& report);

// Marks a delivery failure that keeps the report queued; found through any
// wrapping by its kind, ErrorKind::kRetryLater, never by its text.
Error errRetryLater();

// Reports lost since start, by why.
struct LostReports {
  int64_t heldInMemory = 0;  // never written to the spool, still queued at the stop
  int64_t expired = 0;       // past keeping, by age or a name far ahead, or dropped for room
  int64_t refused = 0;       // refused by the server, or a request that could not be built
  int64_t Total() const;
};

// The queue as the status file shows it.
struct QueueSummary {
  int64_t reports = 0;       // queued, the one being delivered included
  int64_t bytes = 0;         // their encoded bodies
  int64_t oldestAt = 0;      // enqueue time of the oldest, ns since the Unix epoch; 0 when empty
  int64_t heldInMemory = 0;  // of them, not in the spool
  LostReports lost;          // since start, those held in memory not counted
};

class Sender {
 public:
  Sender(Config cfg, std::string version);
  // Does not wait for a delivery in progress: the delivery thread owns what it
  // uses and ends by itself.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Run after an HTTP 205 answer, on the delivery thread. Set before the first Enqueue.
  void SetOnResync(std::function<void()> run) { onResync_ = std::move(run); }

  // Told after each POST of the delivery thread, on that thread, with its
  // result and the queue as that result left it. Set before the first Enqueue.
  void SetOnAttempt(std::function<void(const Status& result, const QueueSummary& queue)> tell) {
    onAttempt_ = std::move(tell);
  }

  // Waits before the first, second and third attempt at the head of the queue,
  // 0, 5 s and 20 s unless set. Tests shorten them; set before the first Enqueue.
  void SetRetryDelays(std::array<Duration, 3> delays) { retryDelays_ = delays; }

  // The wall clock in nanoseconds since the Unix epoch, for spool names and the
  // one-hour age limit. Tests fix it; set before LoadSpool and the first Enqueue.
  void SetWallClock(std::function<int64_t()> clock) { wallClock_ = std::move(clock); }

  // Reloads the spool directory into the queue; called once before the first Enqueue.
  void LoadSpool();
  // Reports in the queue, the one being delivered included.
  int64_t Pending() const;
  // Reports in the queue that are not in the spool: a stop would lose them.
  int64_t HeldInMemory() const;
  // Encodes, spools and queues the report and wakes delivery without waiting
  // for it; first tries again to spool the reports held in memory. Returns
  // whether the report reached the spool.
  bool Enqueue(const Report& report);

  int64_t sentMsgs() const;   // reports the server accepted since start
  int64_t sentBytes() const;  // their compressed bytes
  // Reports lost since start; at a stop, those held in memory count too.
  LostReports Lost(bool stopping) const;
  QueueSummary Summary() const;

  // One POST of an encoded report; errors of kind kRetryLater keep it queued.
  Status post(const std::string& body);

  // For tests: waits until the delivery thread is idle (queue delivered, or the
  // head kept after a retryable failure); false when the timeout passed first.
  bool WaitIdle(Duration timeout);

  // What the delivery thread shares with the Sender; defined in sender.cc.
  struct State;

 private:
  std::function<void()> onResync_;
  std::function<void(const Status& result, const QueueSummary& queue)> onAttempt_;
  std::array<Duration, 3> retryDelays_ = {0, 5 * kSecond, 20 * kSecond};
  std::function<int64_t()> wallClock_;
  std::shared_ptr<State> state_;
};

std::unique_ptr<Sender> NewSender(Config cfg, std::string version);

}  // namespace agent
