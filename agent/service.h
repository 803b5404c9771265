// The long-lived service started as "kestrelmoor-agent run": one sampling
// clock drives everything. Each tick takes a sample and, from deadlines kept
// by the Schedule, decides which reports and background scans are due.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "config.h"
#include "sender.h"
#include "service_ticker.h"
#include "walk.h"

namespace agent {

// Runs the service with the configuration at config_path; returns the exit
// status: 0 after a stop signal, 1 when the configuration cannot be loaded.
// Never waits for a delivery in progress.
int run(const std::string& config_path);

// What one tick finds due, besides the sample, the full inventory and the
// event report, which the outbox decides for itself.
struct Due {
  bool setuid = false;
  bool web = false;
  bool inventory = false;
  bool rollup = false;
  bool heartbeat = false;
  bool daily = false;
};

// The deadlines of the run loop, all compared on the monotonic clock. A new
// deadline counts from the tick that met the old one, so a late tick never
// fires an action twice to catch up.
class Schedule {
 public:
  explicit Schedule(const Config& cfg);
  // Sets the deadlines from the start time (the start-up heartbeat is sent).
  void Start(const Instant& start);
  // The actions due at tick t, with their deadlines moved on from t.
  Due OnTick(const Instant& t);

 private:
  const Duration heartbeat_, rollup_, setuid_, web_;
  const bool webRoots_;
  Instant nextHeartbeat_, nextRollup_, nextInventory_, nextSetuid_, nextWeb_, lastDaily_;
};

// What the run loop does; the service's version drives the collector, the
// outbox, the sender and the scan queue, tests record the calls.
class ServiceActions {
 public:
  virtual ~ServiceActions() = default;
  virtual void Sample(const Instant& t) = 0;
  // Offers a scan to the scan worker without waiting.
  virtual void RequestScan(const std::string& name) = 0;
  virtual void RefreshInventory() = 0;
  virtual bool NeedFull() = 0;
  // Each builds its report for utc and enqueues it; SendEvent only when the
  // outbox has an event report.
  virtual void SendFull(const Instant& utc) = 0;
  virtual void SendEvent(const Instant& utc) = 0;
  virtual void SendRollup(const Instant& utc) = 0;
  virtual void SendHeartbeat(const Instant& utc) = 0;
  virtual void LogDaily() = 0;
  // Once the start-up or a tick has done all of the above.
  virtual void TickDone() {}
};

// The time handed to the outbox: the wall clock alone.
Instant UTC(const Instant& t);

// The start-up sample and reports at start, then the first deadlines.
void StartUp(const Instant& start, Schedule& schedule, ServiceActions& actions);
// Everything one tick does, in order.
void HandleTick(const Instant& t, Schedule& schedule, ServiceActions& actions);
// Handles ticks until the source stops.
void RunLoop(TickSource& ticks, Schedule& schedule, ServiceActions& actions);

// Scan names queued for the scan worker; Offer never blocks and drops a name
// that does not fit.
class ScanQueue {
 public:
  static constexpr std::size_t kCapacity = 4;
  // False when the queue is full and the name was dropped.
  bool Offer(const std::string& name);
  // Waits for the oldest name and removes it.
  std::string Take();

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> names_;  // guarded by mu_
};

inline constexpr Duration kScanStuckAfter = 30 * kSecond;

using ScanFn = std::function<void(const std::string& name, WalkWatch& watch)>;
using StuckFn = std::function<void(const std::string& name, const WalkWatch& watch)>;

// Starts the scan worker: a detached thread that, for as long as the process
// lives, takes names from the queue and hands each to scan on a thread of its
// own, at the lowest CPU priority and in the idle I/O class. A scan whose walk
// has not moved for stuck_after (a call held by a hung file system) is
// abandoned through its watch: stuck is told, and the next scan starts on a
// fresh thread while the stuck one is left to end by itself.
void StartScanWorker(std::shared_ptr<ScanQueue> queue, ScanFn scan, StuckFn stuck,
                     Duration stuck_after = kScanStuckAfter);

// The log lines of the service.
std::string StartLine(const Config& cfg, uid_t euid);
// Empty when no check was skipped.
std::string SkippedLine(const std::vector<std::string>& skipped);
std::string DailyLine(int64_t msgs, int64_t bytes);
// Empty when no report was lost; otherwise written before the daily and the stop line.
std::string LostLine(const LostReports& lost);
std::string StopLine(int64_t msgs, int64_t bytes);

}  // namespace agent
