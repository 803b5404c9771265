/*
 * Checks the service's scheduling and run loop against a fake clock and fakes, and the pieces
 * around them. Schedule is driven tick by tick through At, which moves both clocks together from
 * fixed origins. FakeActions records each ServiceActions call as a name and a second, and
 * FakeTicks replays a fixed list of ticks and then reports a stop. Other tests cover the bounded
 * scan queue, the scan worker's priority and its handling of a stuck scan, the start and summary
 * lines, and the exit code of run on a bad configuration.
 */
#include "service.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"
#include "version.h"

namespace agent {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A fake clock: the ticker's grid starts at kOrigin on the monotonic clock;
// the wall clock reads kWall0 there.
constexpr int64_t kOrigin = 1000 * kSecond;
constexpr int64_t kWall0 = 1'700'000'000 * kSecond;
constexpr Duration kHair = kMicrosecond;  // how long after the ticker start is read

// Both readings move together, so At(60 s) has mono 1060 s and wall kWall0 plus 60 s; a test that
// sets the wall clock edits wall_ns afterwards.
Instant At(Duration since_origin) { return Instant{kWall0 + since_origin, kOrigin + since_origin}; }

// Seconds since the origin, on the wall clock for the UTC times handed to
// the outbox (which carry no monotonic reading) and on the monotonic one else.
int64_t Secs(const Instant& t) {
  // A zero monotonic reading marks a time that has none. At(2 min) gives 120 from mono_ns, and a
  // report time holding only wall kWall0 + 120 s gives 120 from wall_ns.
  return t.mono_ns == 0 ? (t.wall_ns - kWall0) / kSecond : (t.mono_ns - kOrigin) / kSecond;
}

// Records every call as "name second".
class FakeActions : public ServiceActions {
 public:
  void Sample(const Instant& t) override { Log("sample", t); }
  void RequestScan(const std::string& name) override {
    calls.push_back("scan " + name);
    // Keeps each Offer result, so a test can see which requests the full queue dropped.
    if (scans != nullptr) offered.push_back(scans->Offer(name));
  }
  void RefreshInventory() override { calls.push_back("refresh"); }
  bool NeedFull() override {
    calls.push_back("needfull");
    return needFull;
  }
  void SendFull(const Instant& utc) override { Log("full", utc); }
  void SendEvent(const Instant& utc) override { Log("event", utc); }
  void SendRollup(const Instant& utc) override { Log("rollup", utc); }
  void SendHeartbeat(const Instant& utc) override { Log("heartbeat", utc); }
  void LogDaily() override { calls.push_back("daily"); }

  bool needFull = false;
  ScanQueue* scans = nullptr;  // when set, scan requests go to it
  std::vector<bool> offered;
  std::vector<std::string> calls;
  std::vector<bool> utcStripped;  // whether each report time had no monotonic reading

 private:
  void Log(const std::string& name, const Instant& t) {
    calls.push_back(name + " " + std::to_string(Secs(t)));
    // Samples are left out, so only the report calls are checked for a stripped monotonic reading.
    if (name != "sample") utcStripped.push_back(t.mono_ns == 0);
  }
};

class FakeTicks : public TickSource {
 public:
  explicit FakeTicks(std::vector<Instant> ticks) : ticks_(ticks.begin(), ticks.end()) {}
  std::optional<Instant> Next() override {
    if (ticks_.empty()) return std::nullopt;  // the stop signal
    Instant t = ticks_.front();
    ticks_.pop_front();
    return t;
  }

 private:
  std::deque<Instant> ticks_;
};

Config WithWebRoots() {
  Config cfg = DefaultConfig();
  cfg.WebRoots = {"/var/www"};
  return cfg;
}

// The minutes at which the action fires over the given number of on-grid
// ticks, with the start read `offset` after the ticker started.
std::vector<int> Fires(const Config& cfg, Duration offset, int ticks, bool Due::*action) {
  Schedule schedule(cfg);
  schedule.Start(At(offset));
  std::vector<int> minutes;
  for (int k = 1; k <= ticks; ++k) {
    // Tick k lands exactly on grid point k, and with a one-minute SampleInterval k is the minute.
    // Example, heartbeat every 5 min: a start at 0 puts the deadline at 300 s and tick 5 fires; a
    // start kHair late puts it at 300 s + 1 µs, so tick 5 misses and tick 6 fires.
    if (schedule.OnTick(At(k * cfg.SampleInterval)).*action) minutes.push_back(k);
  }
  return minutes;
}

TEST(ScheduleTest, DefaultIntervals) {
  struct Case {
    const char* name;
    Duration offset;
    bool Due::*action;
    std::vector<int> minutes;  // over the first 400 ticks
  };
  // Rollup and web first come on the first tick and setuid on the second. A start a hair late
  // moves each a tick later, except web.
  const std::vector<Case> cases = {
      {"heartbeat on the grid", 0, &Due::heartbeat, {5, 10, 15}},
      {"heartbeat a hair short", kHair, &Due::heartbeat, {6, 11, 16}},
      {"inventory on the grid", 0, &Due::inventory, {5, 10, 15}},
      {"inventory a hair short", kHair, &Due::inventory, {6, 11, 16}},
      {"rollup on the grid", 0, &Due::rollup, {1, 16, 31}},
      {"rollup a hair short", kHair, &Due::rollup, {2, 17, 32}},
      {"setuid on the grid", 0, &Due::setuid, {2, 362}},
      {"setuid a hair short", kHair, &Due::setuid, {3, 363}},
      {"web on the first tick", kHair, &Due::web, {1, 16, 31}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> fires = Fires(WithWebRoots(), c.offset, 400, c.action);
    // Only the first firings listed are compared; the loop below checks the spacing of the
    // remaining heartbeats.
    ASSERT_GE(fires.size(), c.minutes.size());
    fires.resize(c.minutes.size());
    EXPECT_EQ(fires, c.minutes);
  }
  // After the first, heartbeats keep a steady 5 minutes and setuid scans 6 hours.
  std::vector<int> beats = Fires(WithWebRoots(), kHair, 400, &Due::heartbeat);
  for (std::size_t i = 1; i < beats.size(); ++i) EXPECT_EQ(beats[i] - beats[i - 1], 5);
}

TEST(ScheduleTest, NoWebScanWithoutWebRoots) { EXPECT_THAT(Fires(DefaultConfig(), 0, 400, &Due::web), IsEmpty()); }

TEST(ScheduleTest, HeartbeatEverySampleWhenTheIntervalsAreEqual) {
  Config cfg = DefaultConfig();
  cfg.HeartbeatInterval = cfg.SampleInterval;
  EXPECT_THAT(Fires(cfg, 0, 4, &Due::heartbeat), ElementsAre(1, 2, 3, 4));
  // Started 1 µs late, the first deadline is 60 s + 1 µs, which tick 1 at 60 s misses.
  EXPECT_THAT(Fires(cfg, kHair, 4, &Due::heartbeat), ElementsAre(2, 3, 4));

  // Deadlines count from the tick handled: a tick stamped 2 µs late sets the
  // next deadline 2 µs after the next grid point, which a tick 1 µs late misses.
  Schedule schedule(cfg);
  schedule.Start(At(0));
  EXPECT_TRUE(schedule.OnTick(At(kMinute + 2 * kMicrosecond)).heartbeat);
  EXPECT_FALSE(schedule.OnTick(At(2 * kMinute + kMicrosecond)).heartbeat);
  // The deadline set at 120 s + 2 µs has passed by 180 s.
  EXPECT_TRUE(schedule.OnTick(At(3 * kMinute)).heartbeat);
}

TEST(ScheduleTest, ALateTickFiresEachActionOnceAndDeadlinesCountFromIt) {
  Schedule schedule(WithWebRoots());
  schedule.Start(At(kHair));
  Due first = schedule.OnTick(At(kMinute));
  EXPECT_TRUE(first.web);
  EXPECT_FALSE(first.rollup);

  // The loop stalled for 19 minutes: the tick handled is stamped 20 min.
  Due late = schedule.OnTick(At(20 * kMinute));
  // Every deadline passed during the stall, and each action fires once for it, not once per
  // interval missed, as the next tick shows.
  EXPECT_TRUE(late.setuid && late.web && late.inventory && late.rollup && late.heartbeat);
  Due again = schedule.OnTick(At(21 * kMinute));
  EXPECT_FALSE(again.setuid || again.web || again.inventory || again.rollup || again.heartbeat);

  // The next deadlines count from 20 min: heartbeat at 25 and rollup at 35.
  EXPECT_FALSE(schedule.OnTick(At(24 * kMinute)).heartbeat);
  EXPECT_TRUE(schedule.OnTick(At(25 * kMinute)).heartbeat);
  EXPECT_FALSE(schedule.OnTick(At(34 * kMinute)).rollup);
  EXPECT_TRUE(schedule.OnTick(At(35 * kMinute)).rollup);
}

TEST(ScheduleTest, FollowsTheMonotonicClockWhenTheWallClockIsSet) {
  Schedule schedule(DefaultConfig());
  schedule.Start(At(0));
  for (int k = 1; k <= 5; ++k) {
    Instant t = At(k * kMinute);
    t.wall_ns -= kHour;  // set back an hour after the start
    // The wall clock reads an hour back, yet heartbeat still fires at 5 min, as the monotonic
    // clock says.
    EXPECT_EQ(schedule.OnTick(t).heartbeat, k == 5) << k;
  }
}

TEST(ScheduleTest, DailyLineAfterEachDay) {
  // 1440 one-minute ticks make a day; a start kHair late shifts each line one tick.
  EXPECT_THAT(Fires(DefaultConfig(), 0, 3000, &Due::daily), ElementsAre(1440, 2880));
  EXPECT_THAT(Fires(DefaultConfig(), kHair, 3000, &Due::daily), ElementsAre(1441, 2881));
}

TEST(RunLoopTest, StartUpSamplesThenReportsAndSetsTheDeadlines) {
  struct Case {
    bool needFull;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {true, {"sample 0", "refresh", "heartbeat 0", "needfull", "full 0"}},
      {false, {"sample 0", "refresh", "heartbeat 0", "needfull"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.needFull);
    FakeActions actions;
    actions.needFull = c.needFull;
    Schedule schedule(DefaultConfig());
    StartUp(At(kHair), schedule, actions);
    EXPECT_EQ(actions.calls, c.calls);
    // Every report time handed on has its monotonic reading cleared.
    EXPECT_THAT(actions.utcStripped, ::testing::Each(true));
    // Start-up set the next heartbeat 5 min after the start at kHair.
    EXPECT_TRUE(schedule.OnTick(At(5 * kMinute + kHair)).heartbeat);
  }
}

TEST(RunLoopTest, OrderOfTheActionsWithinOneTick) {
  FakeActions actions;
  Schedule schedule(WithWebRoots());
  StartUp(At(0), schedule, actions);
  actions.calls.clear();
  actions.needFull = true;  // the server asked for a resync

  HandleTick(At(24 * kHour), schedule, actions);
  // At 24 h every action is due at once. The list pins their order, including the refresh that
  // comes again between needfull and full when a resync is asked.
  EXPECT_THAT(actions.calls, ElementsAre("sample 86400", "scan setuid", "scan web", "refresh", "needfull", "refresh",
                                         "full 86400", "event 86400", "rollup 86400", "heartbeat 86400", "daily"));
  EXPECT_THAT(actions.utcStripped, ::testing::Each(true));
}

TEST(RunLoopTest, HandlesEachTickUntilTheSourceStops) {
  FakeActions actions;
  Schedule schedule(DefaultConfig());
  StartUp(At(kHair), schedule, actions);
  actions.calls.clear();
  FakeTicks ticks({At(kMinute), At(2 * kMinute)});
  RunLoop(ticks, schedule, actions);
  // As in DefaultIntervals, a start kHair late puts the first rollup on the second tick.
  EXPECT_THAT(actions.calls, ElementsAre("sample 60", "needfull", "event 60",  //
                                         "sample 120", "needfull", "event 120", "rollup 120"));

  // A stop signal pending at the first wait: no tick is handled.
  actions.calls.clear();
  FakeTicks none({});
  RunLoop(none, schedule, actions);
  EXPECT_THAT(actions.calls, IsEmpty());
}

TEST(RunLoopTest, DropsScanRequestsWhenTheQueueIsFull) {
  Config cfg = DefaultConfig();
  cfg.SetuidInterval = cfg.SampleInterval;
  ScanQueue queue;  // no worker takes from it
  FakeActions actions;
  actions.scans = &queue;
  Schedule schedule(cfg);
  StartUp(At(0), schedule, actions);
  std::vector<Instant> ticks;
  for (int k = 1; k <= 8; ++k) ticks.push_back(At(k * kMinute));
  FakeTicks source(ticks);
  RunLoop(source, schedule, actions);

  // Setuid is first due at the second tick, then on each; the loop never waits.
  EXPECT_THAT(actions.offered, ElementsAre(true, true, true, true, false, false, false));
  // Seven offers are made, for ticks 2 to 8: four fill the queue and three are dropped. Each tick
  // is still sampled once, so the loop went on after a refused offer.
  EXPECT_EQ(std::count(actions.calls.begin(), actions.calls.end(), "sample 480"), 1);
}

// Capacity is four and duplicates count. Take returns names in the order they were offered, and
// each Take frees one place.
TEST(ScanQueueTest, HoldsFourNamesInOrder) {
  ScanQueue queue;
  EXPECT_TRUE(queue.Offer("setuid"));
  EXPECT_TRUE(queue.Offer("web"));
  EXPECT_TRUE(queue.Offer("web"));
  EXPECT_TRUE(queue.Offer("other"));
  EXPECT_FALSE(queue.Offer("setuid"));
  EXPECT_EQ(queue.Take(), "setuid");
  EXPECT_TRUE(queue.Offer("setuid"));  // room again
  EXPECT_EQ(queue.Take(), "web");
  EXPECT_EQ(queue.Take(), "web");
  EXPECT_EQ(queue.Take(), "other");
  EXPECT_EQ(queue.Take(), "setuid");
}

TEST(StartScanWorkerTest, HandsEachNameToTheScanInOrderAtTheLowestPriority) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> names;
    std::vector<long> nice;
    std::vector<long> ioprio;
  };
  // The niceness the tests were started with, which need not be 0.
  errno = 0;
  // getpriority may return -1 as a real value, so errno is cleared before the call and checked
  // after.
  const int own = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  auto seen = std::make_shared<Seen>();
  auto queue = std::make_shared<ScanQueue>();
  StartScanWorker(
      queue,
      [seen](const std::string& name, WalkWatch&) {
        const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
        errno = 0;
        // On Linux, priority calls given a thread id act on that thread, so this reads the worker
        // thread's own niceness.
        long nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        long ioprio = syscall(SYS_ioprio_get, 1 /* a thread */, tid);
        std::lock_guard<std::mutex> lock(seen->mu);
        seen->names.push_back(name);
        seen->nice.push_back(nice);
        seen->ioprio.push_back(ioprio);
        seen->cv.notify_all();
      },
      [](const std::string&, const WalkWatch&) {});
  for (const char* name : {"web", "setuid", "unknown"}) EXPECT_TRUE(queue->Offer(name));

  std::unique_lock<std::mutex> lock(seen->mu);
  ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen->names.size() == 3; }));
  EXPECT_THAT(seen->names, ElementsAre("web", "setuid", "unknown"));
  // 19 is the weakest niceness.
  EXPECT_THAT(seen->nice, Each(19));
  // The I/O class sits above bit 13 with the level below it, so 3 << 13 is class 3 at level 0.
  EXPECT_THAT(seen->ioprio, Each(3 << 13));  // the idle class
  // The thread that started the worker keeps its own priority.
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own);
}

TEST(StartScanWorkerTest, AStuckScanIsAbandonedAndTheNextOneRuns) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::vector<std::string> ran, stuck;
    std::string stuckAt;
  };
  auto shared = std::make_shared<Shared>();
  auto queue = std::make_shared<ScanQueue>();
  StartScanWorker(
      queue,
      [shared](const std::string& name, WalkWatch& watch) {
        if (name == "web") {
          // Held in one call, as by a hung file system: the walk stops moving.
          watch.Visit(WalkEntry{"/srv/hung", "hung", FileType::kDirectory, 0, -1, nullptr});
          std::unique_lock<std::mutex> lock(shared->mu);
          shared->cv.wait(lock, [&] { return shared->released; });
        }
        // Finish says whether the walk may publish; the released web walk never reaches ran.
        bool publish = watch.Finish();
        std::lock_guard<std::mutex> lock(shared->mu);
        if (publish) shared->ran.push_back(name);
        shared->cv.notify_all();
      },
      [shared](const std::string& name, const WalkWatch& watch) {
        std::lock_guard<std::mutex> lock(shared->mu);
        shared->stuck.push_back(name);
        shared->stuckAt = watch.Where();
        shared->cv.notify_all();
      },
      200 * kMillisecond);
  EXPECT_TRUE(queue->Offer("web"));
  EXPECT_TRUE(queue->Offer("setuid"));
  {
    std::unique_lock<std::mutex> lock(shared->mu);
    // The setuid scan publishing shows that the worker moved past the held web walk without
    // waiting for it.
    ASSERT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !shared->ran.empty(); }));
    EXPECT_THAT(shared->stuck, ElementsAre("web"));
    EXPECT_EQ(shared->stuckAt, "/srv/hung");
    EXPECT_THAT(shared->ran, ElementsAre("setuid"));
    // The stuck walk comes back at last: too late to publish anything.
    shared->released = true;
    shared->cv.notify_all();
  }
  // Gives the released web walk time to reach Finish before ran is checked again.
  usleep(200'000);
  std::lock_guard<std::mutex> lock(shared->mu);
  EXPECT_THAT(shared->ran, ElementsAre("setuid"));
}

TEST(StartLineTest, NamesTheScheduleTheBaseURLAndTheUser) {
  struct Case {
    Config cfg;
    uid_t uid;
    std::string want;
  };
  Config custom = DefaultConfig();
  custom.SampleInterval = 90 * kSecond;
  custom.HeartbeatInterval = 6 * kHour;
  custom.RollupInterval = 16 * kMinute;
  // A zero gap prints as 0s; the other durations print in hours, minutes and seconds with zero
  // parts kept, as in 6h0m0s.
  custom.EventGap = 0;
  custom.URL = "http://127.0.0.1:8080/base";
  const std::string prefix = std::string("kestrelmoor-agent ") + agentVersion + ": ";
  const std::vector<Case> cases = {
      {DefaultConfig(), 0,
       prefix + "sampling every 1m0s; heartbeat every 5m0s, rollup every 15m0s, events at once (min gap 1m0s) to " +
           kDefaultURL + " (uid 0)"},
      {custom, 65534,
       prefix + "sampling every 1m30s; heartbeat every 6h0m0s, rollup every 16m0s, events at once (min gap 0s) to "
                "http://127.0.0.1:8080/base (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(StartLine(c.cfg, c.uid), c.want);
  }
}

TEST(ServiceLinesTest, SkippedDailyAndStop) {
  // No skipped checks gives an empty string.
  EXPECT_EQ(SkippedLine({}), "");
  EXPECT_EQ(SkippedLine({"web_roots_not_configured"}),
            "checks skipped with these permissions: web_roots_not_configured");
  EXPECT_EQ(SkippedLine({"a", "b"}), "checks skipped with these permissions: a, b");
  EXPECT_EQ(DailyLine(12, 34567), "sent 12 messages, 34567 bytes since start");
  EXPECT_EQ(StopLine(0, 0), "stopping (0 messages, 0 bytes sent since start)");
  EXPECT_EQ(StopLine(3, 1024), "stopping (3 messages, 1024 bytes sent since start)");
  EXPECT_EQ(LostLine(LostReports{}), "");
  // The total is the sum of the three kinds: 2 + 3 + 1 = 6.
  EXPECT_EQ(LostLine(LostReports{2, 3, 1}), "6 reports lost since start (2 held only in memory, 3 expired, 1 refused)");
}

TEST(RunTest, ConfigErrorReturnsOne) {
  testing::TempDir dir;
  // A file holding only a Token line makes run return 1, as a missing file does.
  EXPECT_EQ(run(dir.Write("agent.conf", "Token: x\n")), 1);
  EXPECT_EQ(run(dir.Path("missing.conf")), 1);
}

}  // namespace
}  // namespace agent
