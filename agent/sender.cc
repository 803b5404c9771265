#include "sender.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>

#include "fs.h"
#include "gzip.h"
#include "log.h"
#include "spool.h"

namespace agent {

Result<std::string> Encode(const Report& report) {
  Result<std::string> json = EncodeJSON(report);
  if (!json) return Fail(json.error());
  return Gzip(*json);
}

Error errRetryLater() { return Error(ErrorKind::kRetryLater, "retry later"); }

namespace {

constexpr Duration kLogEvery = 15 * kMinute;  // between repeated lines of one kind
constexpr std::size_t kMaxAnswer = 4096;      // bytes of an answer read and discarded

// errRetryLater with the reason after it: "retry later: reason".
Error RetryLater(std::string_view reason) {
  return Error(ErrorKind::kRetryLater, errRetryLater().text() + ": " + std::string(reason));
}

std::string Printf(const char* format, long status) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, status);
  return buf;
}

int64_t WallNow(const std::function<int64_t()>& clock) { return clock ? clock() : Instant::Now().wall_ns; }

// A line that may repeat every few seconds in an outage is written at most
// once per quarter of an hour; the first one always.
class Throttle {
 public:
  bool Allow() {
    const int64_t now = Instant::Now().mono_ns;
    if (used_ && now - last_ < kLogEvery) return false;
    used_ = true;
    last_ = now;
    return true;
  }

 private:
  bool used_ = false;
  int64_t last_ = 0;
};

}  // namespace

int64_t LostReports::Total() const { return heldInMemory + expired + refused; }

struct Sender::State {
  State(Config c, std::string v) : cfg(std::move(c)), version(std::move(v)), spoolDir(SpoolDir(cfg)) {}

  const Config cfg;
  const std::string version;
  const std::string spoolDir;
  HttpClient client{20 * kSecond};
  std::atomic<int64_t> sentMsgs{0};
  std::atomic<int64_t> sentBytes{0};
  std::atomic<int64_t> expired{0};  // reports removed for their age or for room
  std::atomic<int64_t> refused{0};  // reports the server refused
  std::atomic<bool> stop{false};    // the Sender is gone: the delivery thread ends

  // Copied from the Sender when the delivery thread starts; read only by it.
  std::function<void()> onResync;
  std::function<void(const Status&, const QueueSummary&)> onAttempt;
  std::array<Duration, 3> retryDelays{};
  std::function<int64_t()> wallClock;

  // Spool writing, done by the enqueuing thread only. Guarded by nameMu.
  std::mutex nameMu;
  int64_t lastName = 0;       // spool names handed out, so that no two reports share one
  bool spoolFailing = false;  // the last write to the spool failed

  // Guarded by mu.
  std::mutex mu;
  std::condition_variable wake;  // Enqueue or stop
  std::condition_variable idle;  // a delivery round ended
  std::deque<Spooled> queue;
  int64_t queuedBytes = 0;  // of the bodies in queue
  Throttle notDelivered;
  Throttle overLimit;
  int64_t droppedUnlogged = 0;  // reports dropped for room since the last line about it
  bool started = false;         // the delivery thread runs
  bool busy = false;            // it delivers
  uint64_t wakes = 0;           // Enqueues so far
  uint64_t seen = 0;            // Enqueues its delivery rounds have covered
};

namespace {

using State = Sender::State;

// Queue work; the callers hold st.mu.

void Push(State& st, Spooled record) {
  st.queuedBytes += static_cast<int64_t>(record.body.size());
  st.queue.push_back(std::move(record));
}

// Removes a queued report and its spool file.
void Drop(State& st, std::deque<Spooled>::iterator it) {
  if (!it->file.empty()) (void)Remove(it->file);
  st.queuedBytes -= static_cast<int64_t>(it->body.size());
  st.queue.erase(it);
}

int64_t CountHeldInMemory(const State& st) {
  return std::count_if(st.queue.begin(), st.queue.end(), [](const Spooled& s) { return s.file.empty(); });
}

// Drops the oldest reports while the queue holds more than spool_max_bytes,
// keeping the newest and the one being delivered, whose outcome is about to
// be counted.
void KeepWithinLimit(State& st) {
  const std::size_t first = st.busy ? 1 : 0;
  while (st.queuedBytes > st.cfg.SpoolMaxBytes && st.queue.size() > first + 1) {
    Drop(st, st.queue.begin() + static_cast<std::ptrdiff_t>(first));
    st.expired++;
    st.droppedUnlogged++;
  }
  if (st.droppedUnlogged > 0 && st.overLimit.Allow()) {
    LogLine("spool over spool_max_bytes (" + std::to_string(st.cfg.SpoolMaxBytes) + " bytes): dropped the " +
            std::to_string(st.droppedUnlogged) + " oldest reports");
    st.droppedUnlogged = 0;
  }
}

Status PostOnce(State& st, const std::string& body, const std::function<void()>& onResync) {
  const std::vector<std::string> headers = {
      "Authorization: Bearer " + st.cfg.Token,
      "Content-Type: application/json",
      "Content-Encoding: gzip",
      "User-Agent: kestrelmoor-agent/" + st.version,
  };
  Result<HttpResponse> resp = st.client.Post(st.cfg.Endpoint(), headers, body, kMaxAnswer);
  if (!resp) {
    // A request that can't even be built would never succeed: drop it.
    if (Is(resp.error(), ErrorKind::kInvalid)) return Fail(resp.error());
    return Fail(RetryLater(resp.error().text()));
  }
  const long status = resp->status;
  if (status >= 200 && status <= 299) {
    st.sentBytes += static_cast<int64_t>(body.size());
    st.sentMsgs += 1;
    if (status == 205 && onResync) onResync();
    return {};
  }
  if (status == 400 || status == 413)
    return Fail(Error(ErrorKind::kOther, Printf("report refused (HTTP %ld)", status)));
  if (status == 401 || status == 403) {
    return Fail(
        Error(ErrorKind::kOther, Printf("token rejected (HTTP %ld): check the token in ", status) + st.cfg.path));
  }
  return Fail(RetryLater(Printf("HTTP %ld", status)));
}

QueueSummary Summarize(const State& st) {
  QueueSummary summary;
  summary.reports = static_cast<int64_t>(st.queue.size());
  summary.bytes = st.queuedBytes;
  summary.oldestAt = st.queue.empty() ? 0 : st.queue.front().at;
  summary.heldInMemory = CountHeldInMemory(st);
  summary.lost.expired = st.expired.load();
  summary.lost.refused = st.refused.load();
  return summary;
}

// Tells the owner about one POST; takes st.mu, so the caller must not hold it.
void TellAttempt(State& st, const Status& result) {
  if (!st.onAttempt) return;
  QueueSummary summary;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    summary = Summarize(st);
  }
  st.onAttempt(result, summary);
}

// The head of the queue after the reports past keeping are removed; none
// when the queue is empty.
std::optional<Spooled> Head(State& st) {
  std::lock_guard<std::mutex> lock(st.mu);
  const int64_t now = WallNow(st.wallClock);
  while (!st.queue.empty() && Expired(st.queue.front().at, now)) {
    Drop(st, st.queue.begin());
    st.expired++;
  }
  if (st.queue.empty()) return std::nullopt;
  return st.queue.front();
}

// Up to three attempts at one report, paced by retryDelays.
Status Attempt(State& st, const Spooled& head) {
  Status result;
  for (Duration delay : st.retryDelays) {
    if (delay > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(delay));
    if (st.stop) break;
    result = PostOnce(st, head.body, st.onResync);
    if (result || !Is(result.error(), ErrorKind::kRetryLater)) break;
    // The report stays queued, so the queue is told as it now stands; a
    // delivered or refused one is told once it has left the queue.
    TellAttempt(st, result);
  }
  return result;
}

void LogNotDelivered(State& st, const Error& err) {
  if (!st.notDelivered.Allow()) return;
  // Only a report that is on disk is "kept in the spool"; its file may have
  // been written while it was being tried.
  const bool spooled = !st.queue.empty() && !st.queue.front().file.empty();
  LogLine(std::string("report not delivered, ") + (spooled ? "kept in the spool" : "held in memory only") + " (" +
          std::to_string(st.queue.size()) + " queued): " + err.text());
}

// Delivers the queue in order; true when it stopped at a head kept after a
// retryable failure, false when the queue is empty.
bool Flush(State& st) {
  while (true) {
    std::optional<Spooled> head = Head(st);
    if (!head) return false;
    const Status result = Attempt(st, *head);
    if (st.stop) return true;

    {
      std::lock_guard<std::mutex> lock(st.mu);
      if (!result && Is(result.error(), ErrorKind::kRetryLater)) {
        LogNotDelivered(st, result.error());
        return true;
      }
      if (!result) {
        LogLine("report dropped: " + result.error().text());
        st.refused++;
      }
      // Gone from the head only when the limit on bytes dropped it meanwhile.
      if (!st.queue.empty() && st.queue.front().at == head->at) Drop(st, st.queue.begin());
    }
    TellAttempt(st, result);
  }
}

// The delivery thread: one delivery round per wake by Enqueue.
void DeliveryLoop(std::shared_ptr<State> st) {
  std::unique_lock<std::mutex> lock(st->mu);
  while (true) {
    st->wake.wait(lock, [&] { return st->stop || st->wakes != st->seen; });
    if (st->stop) return;
    st->seen = st->wakes;
    st->busy = true;
    lock.unlock();
    const bool kept = Flush(*st);
    lock.lock();
    // Reports enqueued while the head kept failing wait with it for the next Enqueue.
    if (kept) st->seen = st->wakes;
    st->busy = false;
    st->idle.notify_all();
  }
}

Result<std::string> WriteToSpool(State& st, int64_t* at, std::string_view body, bool move_on) {
  if (Status made = MkdirAll(st.spoolDir, 0700); !made) return Fail(made.error());
  return WriteSpoolFile(st.spoolDir, at, body, move_on);
}

// Writes the reports held in memory to the spool, oldest first, until a write
// fails; returns how many are now on disk.
int64_t SpoolHeldReports(State& st) {
  int64_t moved = 0;
  while (true) {
    Spooled held;
    {
      std::lock_guard<std::mutex> lock(st.mu);
      auto it = std::find_if(st.queue.begin(), st.queue.end(), [](const Spooled& s) { return s.file.empty(); });
      if (it == st.queue.end()) return moved;
      held = *it;
    }
    // Under its own name, which no other report has.
    Result<std::string> file = WriteToSpool(st, &held.at, held.body, false);
    if (!file) return moved;
    std::lock_guard<std::mutex> lock(st.mu);
    auto it = std::find_if(st.queue.begin(), st.queue.end(),
                           [&](const Spooled& s) { return s.at == held.at && s.file.empty(); });
    if (it == st.queue.end()) {
      (void)Remove(*file);  // delivered or dropped meanwhile
    } else {
      it->file = *file;
      moved++;
    }
  }
}

}  // namespace

Sender::Sender(Config cfg, std::string version) : state_(std::make_shared<State>(std::move(cfg), std::move(version))) {}

Sender::~Sender() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
  }
  state_->wake.notify_all();
}

void Sender::LoadSpool() {
  SpoolContent content = ReadSpool(state_->spoolDir, WallNow(wallClock_));
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->expired += content.expired;
  for (Spooled& report : content.reports) Push(*state_, std::move(report));
  std::stable_sort(state_->queue.begin(), state_->queue.end(),
                   [](const Spooled& a, const Spooled& b) { return a.at < b.at; });
  KeepWithinLimit(*state_);
}

int64_t Sender::Pending() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return static_cast<int64_t>(state_->queue.size());
}

int64_t Sender::HeldInMemory() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return CountHeldInMemory(*state_);
}

bool Sender::Enqueue(const Report& report) {
  Result<std::string> body = Encode(report);
  if (!body) {
    LogLine("encode report: " + body.error().text());
    return false;
  }
  State& st = *state_;
  Spooled record{0, std::move(*body), ""};
  std::lock_guard<std::mutex> names(st.nameMu);
  record.at = std::max(WallNow(wallClock_), st.lastName + 1);
  Result<std::string> file = WriteToSpool(st, &record.at, record.body, true);
  st.lastName = record.at;
  if (file) record.file = *file;

  int64_t queued = 0;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    Push(st, std::move(record));
    KeepWithinLimit(st);
    queued = static_cast<int64_t>(st.queue.size());
    st.wakes++;
    if (!st.started) {
      st.started = true;
      st.onResync = onResync_;
      st.onAttempt = onAttempt_;
      st.retryDelays = retryDelays_;
      st.wallClock = wallClock_;
      std::thread(DeliveryLoop, state_).detach();
    }
  }

  if (!file) {
    // One line when writing starts failing, not one per report of an outage.
    if (!st.spoolFailing)
      LogLine("report held in memory only (" + std::to_string(queued) + " queued): " + file.error().text());
    st.spoolFailing = true;
  } else {
    st.spoolFailing = false;
    if (int64_t moved = SpoolHeldReports(st); moved > 0) {
      LogLine(std::to_string(moved) + " reports held in memory now kept in the spool");
    }
  }
  st.wake.notify_one();
  return file.has_value();
}

int64_t Sender::sentMsgs() const { return state_->sentMsgs.load(); }
int64_t Sender::sentBytes() const { return state_->sentBytes.load(); }

LostReports Sender::Lost(bool stopping) const {
  LostReports lost;
  lost.heldInMemory = stopping ? HeldInMemory() : 0;
  lost.expired = state_->expired.load();
  lost.refused = state_->refused.load();
  return lost;
}

QueueSummary Sender::Summary() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return Summarize(*state_);
}

Status Sender::post(const std::string& body) { return PostOnce(*state_, body, onResync_); }

bool Sender::WaitIdle(Duration timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->idle.wait_for(lock, std::chrono::nanoseconds(timeout),
                               [&] { return !state_->started || (!state_->busy && state_->wakes == state_->seen); });
}

std::unique_ptr<Sender> NewSender(Config cfg, std::string version) {
  return std::make_unique<Sender>(std::move(cfg), std::move(version));
}

}  // namespace agent
