#include "service.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "collector.h"
#include "scans.h"
#include "log.h"
#include "service_memory.h"
#include "outbox.h"
#include "scans.h"
#include "sender.h"
#include "service_signals.h"
#include "status_file.h"
#include "state_files.h"
#include "text.h"
#include "version.h"

namespace agent {
namespace {

constexpr Duration kFirstRollup = 60 * kSecond;
constexpr Duration kFirstSetuid = 120 * kSecond;
constexpr Duration kDaily = 24 * kHour;

// The kernel's I/O priority interface, which the C library does not wrap.
constexpr int kIoprioWhoProcess = 1;  // a thread id
constexpr int kIoprioClassIdle = 3;   // served only when no one else wants the disk
constexpr int kIoprioClassShift = 13;
constexpr int kLowestNice = 19;

// What the scan worker and the sender's resync callback use. Shared with them,
// so that returning from run destroys none of it while they may still run.
struct Core {
  std::unique_ptr<Collector> collector;
  std::unique_ptr<Outbox> outbox;  // refers to collector, so declared after it
};

void runScan(Collector& c, const std::string& name, WalkWatch& watch) {
  if (name == "web") {
    ScanWebNow(c.setup().cfg, c.setup().proc, c.scans(), true, &watch);
  } else if (name == "setuid") {
    ScanSetuidNow(c.setup().proc, c.scans(), &watch);
  } else {
    return;
  }
  ReleaseMemory();
}

// A scan abandoned as stuck did not finish: until one of its kind does, the
// checks skipped say so.
void scanStuck(Collector& c, const std::string& name, const WalkWatch& watch) {
  const bool web = name == "web";
  c.scans().MarkStuck(web);
  LogLine(std::string(web ? "web-root" : "setuid") + " scan stuck for " + FormatDuration(kScanStuckAfter) + " at " +
          watch.Where() + ": abandoned, not finished");
}

void lowerThreadPriority() {
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  // Both only ever lower this thread's standing, which needs no privilege;
  // a kernel that refuses leaves the scans at normal priority.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kLowestNice);
  (void)syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift);
}

// How often the worker looks whether the scan it waits for still moves.
constexpr Duration kStuckCheckEvery = kSecond;

struct ScanDone {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
};

void superviseScan(const std::string& name, const ScanFn& scan, const StuckFn& stuck, Duration stuck_after) {
  auto watch = std::make_shared<WalkWatch>();
  auto done = std::make_shared<ScanDone>();
  try {
    std::thread([name, scan, watch, done] {
      // The walks of large trees must never compete with the services the host runs.
      lowerThreadPriority();
      scan(name, *watch);
      std::lock_guard<std::mutex> lock(done->mu);
      done->done = true;
      done->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return;  // no thread to spare: this scan is skipped, the next request tries again
  }
  std::unique_lock<std::mutex> lock(done->mu);
  const auto check_every = std::chrono::nanoseconds(std::min(kStuckCheckEvery, stuck_after));
  while (!done->cv.wait_for(lock, check_every, [&] { return done->done; })) {
    if (watch->Idle(Instant::Now().mono_ns) > stuck_after && watch->Abandon()) {
      lock.unlock();
      stuck(name, *watch);
      return;
    }
  }
}

class LiveActions : public ServiceActions {
 public:
  LiveActions(const Config& cfg, Core& core, Sender& sender, ScanQueue& scans, StatusRecorder& status)
      : cfg_(cfg), c_(*core.collector), outbox_(*core.outbox), sender_(sender), scans_(scans), status_(status) {}

  void Sample(const Instant& t) override {
    c_.Sample(t);
    status_.Sampled(UTC(t).UnixSeconds());
  }
  void RequestScan(const std::string& name) override { scans_.Offer(name); }
  void RefreshInventory() override { outbox_.RefreshInventory(); }
  bool NeedFull() override { return outbox_.NeedFull(); }
  void SendFull(const Instant& utc) override { send(outbox_.Full(utc)); }
  void SendEvent(const Instant& utc) override {
    if (std::optional<EventMsg> event = outbox_.Event(utc, cfg_.EventGap)) send(*event);
  }
  void SendRollup(const Instant& utc) override { send(outbox_.Rollup(utc)); }
  void SendHeartbeat(const Instant& utc) override { send(outbox_.Heartbeat(utc, sender_.Pending())); }
  void LogDaily() override {
    if (std::string lost = LostLine(sender_.Lost(false)); !lost.empty()) LogLine(lost);
    LogLine(DailyLine(sender_.sentMsgs(), sender_.sentBytes()));
  }
  void TickDone() override {
    status_.Write(Instant::Now().UnixSeconds(), sender_.Summary());
    // What the tick freed (the sample's lists, a rollup, the reports handed
    // to the sender) goes back to the system rather than waiting in the heap
    // for the next minute; trimming costs about a millisecond a minute.
    ReleaseMemory();
  }

 private:
  // The state files record what the server was told only once no report is
  // held in memory alone: until then a stop could lose what they claim was sent.
  void send(const Report& report) {
    sender_.Enqueue(report);
    if (sender_.HeldInMemory() > 0) return;
    outbox_.SaveState();
    c_.scans().SaveWebState();
  }

  const Config& cfg_;
  Collector& c_;
  Outbox& outbox_;
  Sender& sender_;
  ScanQueue& scans_;
  StatusRecorder& status_;
};

}  // namespace

Schedule::Schedule(const Config& cfg)
    : heartbeat_(cfg.HeartbeatInterval),
      rollup_(cfg.RollupInterval),
      setuid_(cfg.SetuidInterval),
      web_(cfg.WebRootInterval),
      webRoots_(!cfg.WebRoots.empty()) {}

void Schedule::Start(const Instant& start) {
  nextHeartbeat_ = start.Add(heartbeat_);
  nextRollup_ = start.Add(kFirstRollup);
  nextInventory_ = start.Add(heartbeat_);
  nextSetuid_ = start.Add(kFirstSetuid);
  nextWeb_ = start;
  lastDaily_ = start;
}

Due Schedule::OnTick(const Instant& t) {
  Due due;
  if (t.NotBefore(nextSetuid_)) {
    nextSetuid_ = t.Add(setuid_);
    due.setuid = true;
  }
  if (webRoots_ && t.NotBefore(nextWeb_)) {
    nextWeb_ = t.Add(web_);
    due.web = true;
  }
  if (t.NotBefore(nextInventory_)) {
    nextInventory_ = t.Add(heartbeat_);
    due.inventory = true;
  }
  if (t.NotBefore(nextRollup_)) {
    nextRollup_ = t.Add(rollup_);
    due.rollup = true;
  }
  if (t.NotBefore(nextHeartbeat_)) {
    nextHeartbeat_ = t.Add(heartbeat_);
    due.heartbeat = true;
  }
  if (t.Since(lastDaily_) >= kDaily) {
    lastDaily_ = t;
    due.daily = true;
  }
  return due;
}

Instant UTC(const Instant& t) { return Instant{t.wall_ns, 0}; }

void StartUp(const Instant& start, Schedule& schedule, ServiceActions& actions) {
  actions.Sample(start);
  actions.RefreshInventory();
  actions.SendHeartbeat(UTC(start));
  if (actions.NeedFull()) actions.SendFull(UTC(start));
  schedule.Start(start);
  actions.TickDone();
}

void HandleTick(const Instant& t, Schedule& schedule, ServiceActions& actions) {
  actions.Sample(t);
  const Due due = schedule.OnTick(t);
  if (due.setuid) actions.RequestScan("setuid");
  if (due.web) actions.RequestScan("web");
  if (due.inventory) actions.RefreshInventory();
  const Instant tu = UTC(t);
  if (actions.NeedFull()) {
    actions.RefreshInventory();
    actions.SendFull(tu);
  }
  actions.SendEvent(tu);
  if (due.rollup) actions.SendRollup(tu);
  if (due.heartbeat) actions.SendHeartbeat(tu);
  if (due.daily) actions.LogDaily();
  actions.TickDone();
}

void RunLoop(TickSource& ticks, Schedule& schedule, ServiceActions& actions) {
  while (std::optional<Instant> t = ticks.Next()) HandleTick(*t, schedule, actions);
}

bool ScanQueue::Offer(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (names_.size() >= kCapacity) return false;
    names_.push_back(name);
  }
  ready_.notify_one();
  return true;
}

std::string ScanQueue::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  ready_.wait(lock, [this] { return !names_.empty(); });
  std::string name = std::move(names_.front());
  names_.pop_front();
  return name;
}

void StartScanWorker(std::shared_ptr<ScanQueue> queue, ScanFn scan, StuckFn stuck, Duration stuck_after) {
  std::thread([queue = std::move(queue), scan = std::move(scan), stuck = std::move(stuck), stuck_after] {
    for (;;) superviseScan(queue->Take(), scan, stuck, stuck_after);
  }).detach();
}

std::string StartLine(const Config& cfg, uid_t euid) {
  return std::string("kestrelmoor-agent ") + agentVersion + ": sampling every " + FormatDuration(cfg.SampleInterval) +
         "; heartbeat every " + FormatDuration(cfg.HeartbeatInterval) + ", rollup every " +
         FormatDuration(cfg.RollupInterval) + ", events at once (min gap " + FormatDuration(cfg.EventGap) + ") to " +
         cfg.URL + " (uid " + std::to_string(euid) + ")";
}

std::string SkippedLine(const std::vector<std::string>& skipped) {
  if (skipped.empty()) return "";
  return "checks skipped with these permissions: " + Join(skipped);
}

std::string DailyLine(int64_t msgs, int64_t bytes) {
  return "sent " + std::to_string(msgs) + " messages, " + std::to_string(bytes) + " bytes since start";
}

std::string LostLine(const LostReports& lost) {
  if (lost.Total() == 0) return "";
  return std::to_string(lost.Total()) + " reports lost since start (" + std::to_string(lost.heldInMemory) +
         " held only in memory, " + std::to_string(lost.expired) + " expired, " + std::to_string(lost.refused) +
         " refused)";
}

std::string StopLine(int64_t msgs, int64_t bytes) {
  return "stopping (" + std::to_string(msgs) + " messages, " + std::to_string(bytes) + " bytes sent since start)";
}

namespace {

// The status record's first figures: this process and its heartbeat.
ServiceStatus StartStatus(const Config& cfg) {
  ServiceStatus status;
  status.pid = getpid();
  status.procStart = ProcessStart("/proc", status.pid);
  status.version = agentVersion;
  status.startedAt = Instant::Now().UnixSeconds();
  status.heartbeatS = cfg.HeartbeatInterval / kSecond;
  return status;
}

// The lost line when reports were lost, then the stop line.
void LogLastLines(const Sender& sender) {
  if (std::string lost = LostLine(sender.Lost(true)); !lost.empty()) LogLine(lost);
  LogLine(StopLine(sender.sentMsgs(), sender.sentBytes()));
}

}  // namespace

int run(const std::string& config_path) {
  tuneRuntime();
  // First, so that not even the configuration error can be cut short by a
  // log reader that went away.
  IgnoreStraySignals();
  Result<Config> loaded = LoadConfig(config_path);
  if (!loaded) {
    LogLine("config: " + loaded.error().text());
    return 1;
  }
  const Config& cfg = *loaded;
  // Before the first thread (the sender's included), so that all inherit the
  // mask and a stop signal during start-up waits for the loop.
  BlockStopSignals();
  LogLine(StartLine(cfg, geteuid()));
  if (Status hangups = WatchHangups(); !hangups) LogLine("signals: " + hangups.error().text());

  auto core = std::make_shared<Core>();
  core->collector = NewCollector(agentVersion, cfg);
  if (std::string skipped = SkippedLine(core->collector->Skipped()); !skipped.empty()) LogLine(skipped);
  for (const std::string& warning : StorageWarnings(cfg)) LogLine(warning);

  core->outbox = NewOutbox(*core->collector, true);
  std::unique_ptr<Sender> sender = NewSender(cfg, agentVersion);
  sender->SetOnResync([core] { core->outbox->Resync(); });
  auto status = std::make_shared<StatusRecorder>(JoinPath(cfg.StateDir, kStatusFileName), StartStatus(cfg));
  sender->SetOnAttempt([status](const Status& result, const QueueSummary& queue) {
    status->Attempted(Instant::Now().UnixSeconds(), result, queue);
  });
  sender->LoadSpool();
  core->collector->scans().LoadWebState();

  auto scans = std::make_shared<ScanQueue>();
  StartScanWorker(
      scans, [core](const std::string& name, WalkWatch& watch) { runScan(*core->collector, name, watch); },
      [core](const std::string& name, const WalkWatch& watch) { scanStuck(*core->collector, name, watch); });

  Result<std::unique_ptr<UniqueFd>> signals = OpenStopSignals();
  if (!signals) {
    LogLine("signals: " + signals.error().text());
    return 1;
  }
  // Runs on the watching thread only while the loop below is held up, so
  // what it refers to is still there.
  Result<std::unique_ptr<StopWatch>> watch = StopWatch::Start((*signals)->get(), kStopGrace, [&sender] {
    LogLastLines(*sender);
    // Threads stuck in the kernel may keep the process until they return;
    // nothing of this process's own holds it up.
    _exit(0);
  });
  if (!watch) {
    LogLine(watch.error().text());
    return 1;
  }
  Result<std::unique_ptr<Ticker>> ticker = Ticker::Start(cfg.SampleInterval, (*watch)->fd());
  if (!ticker) {
    LogLine("ticker: " + ticker.error().text());
    return 1;
  }

  LiveActions actions(cfg, *core, *sender, *scans, *status);
  Schedule schedule(cfg);
  StartUp(Instant::Now(), schedule, actions);
  RunLoop(**ticker, schedule, actions);

  (*ticker)->Stop();
  if (!(*watch)->Finished()) {
    // Too late: the watching thread logs the last lines and ends the process.
    for (;;) pause();
  }
  LogLastLines(*sender);
  return 0;
}

}  // namespace agent
