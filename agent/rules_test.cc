/*
 * Tests the hysteresis engine against a synthetic clock. At turns test seconds into an Instant on
 * both clocks, Disk and P build fixtures, and Sample with Feed passes one sample's figures to
 * Rules::Update. StepTest drives step directly to pin the raise and clear timing of a single key.
 * UpdateTest checks each rule's thresholds, event details and order, how signals linger, and how
 * vanished mounts are forgotten. ActiveTest checks the key listing. Each case builds its own
 * Rules, so no state carries over between cases.
 */
#include "rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two bases differ so a test can shift one clock without the other. Events report At in wall
// seconds, so a sample fed at t is expected to carry kWallBase + t.
constexpr int64_t kWallBase = 1'700'000'000;  // Unix seconds of At(0)
constexpr int64_t kMonoBase = 5'000;          // monotonic seconds of At(0)

// An instant `seconds` after a fixed start, on both clocks.
Instant At(double seconds) {
  // Rounded to the nearest tick rather than truncated by the cast, so fractional times such as
  // 118.9 land exactly. Both clocks get the same offset and advance together unless a test moves
  // one of them.
  auto offset = static_cast<int64_t>(std::llround(seconds * static_cast<double>(kSecond)));
  return Instant{kWallBase * kSecond + offset, kMonoBase * kSecond + offset};
}

// Total is fixed at 1000, so Used is pct × 10 (95 gives 950, as DetailMaps expects). The inode
// default of 1 stays far below every inode threshold, so disk cases never raise inode keys.
DiskOut Disk(std::string mount, double pct, std::optional<double> full_in_h = std::nullopt, double inodes_pct = 1) {
  DiskOut d;
  d.Mount = std::move(mount);
  d.FS = "ext4";
  d.Total = 1000;
  d.Used = static_cast<uint64_t>(pct * 10);
  d.Pct = pct;
  d.InodesPct = inodes_pct;
  d.FullInH = full_in_h;
  return d;
}

// Every field is set, and most are derived from the name, so ExpectDetail can check each reported
// field of a process.
Proc P(int pid, std::string name) {
  Proc p;
  p.PID = pid;
  p.Name = name;
  p.User = "root";
  p.Exe = "/usr/bin/" + name;
  p.Cmd = name + " --serve";
  p.CPU = 12.5;
  p.RSS = 4096;
  return p;
}

// The figures of one sample; the defaults are all quiet.
struct Sample {
  double mem = 50;
  double swap_rate = 0;
  double swap_pct = 0;
  double load = 0;
  int cores = 4;
  // Left unset, disks is nullopt, which VanishedMountIsForgottenWithoutEvent shows drops every
  // mount key.
  std::optional<std::vector<DiskOut>> disks;
  std::vector<Proc> top_cpu;
  std::vector<Proc> top_mem;
  std::map<std::string, Signal> signals;
};

// t is seconds after At(0).
std::vector<Event> Feed(Rules& r, double t, const Sample& s) {
  return r.Update(At(t), s.mem, s.swap_rate, s.swap_pct, s.load, s.cores, s.disks, s.top_cpu, s.top_mem, s.signals);
}

std::vector<std::string> Keys(const std::vector<Event>& events) {
  std::vector<std::string> keys;
  for (const Event& e : events) keys.push_back(e.Key);
  return keys;
}

bool Contains(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Compares keys, value types and values; processes by their reported fields.
void ExpectDetail(const std::optional<DetailMap>& got, const DetailMap& want) {
  // An ASSERT inside a helper returns only from this function; the caller's test goes on.
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> got_keys, want_keys;
  for (const auto& [k, v] : *got) got_keys.push_back(k);
  for (const auto& [k, v] : want) want_keys.push_back(k);
  // Key lists are compared first, in map order, so a missing or extra key fails here and the at()
  // below cannot throw.
  ASSERT_EQ(got_keys, want_keys);
  for (const auto& [k, w] : want) {
    SCOPED_TRACE("detail key " + k);
    const DetailValue& g = got->at(k);
    // Comparing the alternative index makes int64_t 15 and double 15.0 differ, and it keeps
    // std::get below from throwing. A monostate pair needs no further check.
    ASSERT_EQ(g.index(), w.index());
    if (const auto* wp = std::get_if<Proc>(&w)) {
      const Proc& gp = std::get<Proc>(g);
      EXPECT_EQ(gp.PID, wp->PID);
      EXPECT_EQ(gp.Name, wp->Name);
      EXPECT_EQ(gp.User, wp->User);
      EXPECT_EQ(gp.Exe, wp->Exe);
      EXPECT_EQ(gp.Cmd, wp->Cmd);
      EXPECT_EQ(gp.CPU, wp->CPU);
      EXPECT_EQ(gp.RSS, wp->RSS);
    } else if (const auto* ws = std::get_if<std::string>(&w)) {
      EXPECT_EQ(std::get<std::string>(g), *ws);
    } else if (const auto* wd = std::get_if<double>(&w)) {
      EXPECT_EQ(std::get<double>(g), *wd);
    } else if (const auto* wi = std::get_if<int64_t>(&w)) {
      EXPECT_EQ(std::get<int64_t>(g), *wi);
    } else if (const auto* wu = std::get_if<uint64_t>(&w)) {
      EXPECT_EQ(std::get<uint64_t>(g), *wu);
    }
  }
}

// Each case feeds its observations for key "k" into a fresh Rules, checks step's return, and
// checks whether k is active afterwards. With a 120 s delay, the key raises once 119 s of unbroken
// bad have passed (118.9 s does not). An active key clears at 299 s of good: 180 to 478.9 keeps
// it, 479 clears it. An observation that is neither bad nor good restarts both runs.
TEST(StepTest, Transitions) {
  struct Obs {
    double t;
    bool bad;
    bool good;
    bool raised;  // expected result
  };
  struct Case {
    const char* name;
    Duration delay;
    std::vector<Obs> obs;
    bool active_after;
  };
  const Case cases[] = {
      {"raises at delay less one second",
       120 * kSecond,
       {{0, true, false, false}, {118.9, true, false, false}, {119, true, false, true}},
       true},
      {"raises once",
       120 * kSecond,
       {{0, true, false, false}, {120, true, false, true}, {180, true, false, false}, {240, true, false, false}},
       true},
      {"a zero delay raises at the first bad observation", 0, {{0, true, false, true}}, true},
      {"a band observation breaks the bad run",
       120 * kSecond,
       {{0, true, false, false},
        {60, false, false, false},
        {120, true, false, false},
        {238, true, false, false},
        {239, true, false, true}},
       true},
      {"a good observation breaks the bad run",
       120 * kSecond,
       {{0, true, false, false}, {60, false, true, false}, {120, true, false, false}},
       false},
      {"clears after 299 s of good",
       120 * kSecond,
       {{0, true, false, false}, {120, true, false, true}, {180, false, true, false}, {478.9, false, true, false}},
       true},
      {"clears at exactly 299 s of good",
       120 * kSecond,
       {{0, true, false, false}, {120, true, false, true}, {180, false, true, false}, {479, false, true, false}},
       false},
      {"a band observation breaks the good run",
       120 * kSecond,
       {{0, true, false, false},
        {120, true, false, true},
        {180, false, true, false},
        {300, false, false, false},
        {360, false, true, false},
        {600, false, true, false}},
       true},
      {"the band keeps an active key",
       120 * kSecond,
       {{0, true, false, false}, {120, true, false, true}, {1000, false, false, false}, {100000, false, false, false}},
       true},
      {"raises again after clearing",
       120 * kSecond,
       {{0, true, false, false},
        {120, true, false, true},
        {180, false, true, false},
        {480, false, true, false},
        {540, true, false, false},
        {660, true, false, true}},
       true},
  };
  // A case that clears and raises again (180 to 480 good, then 540 to 660 bad) shows that clearing
  // resets the state fully.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rules r;
    for (const Obs& o : c.obs) {
      SCOPED_TRACE("t=" + std::to_string(o.t));
      EXPECT_EQ(r.step("k", At(o.t), o.bad, o.good, c.delay), o.raised);
    }
    // This passes only when k is the one active key.
    EXPECT_EQ(r.Active() == std::vector<std::string>{"k"}, c.active_after);
  }
}

TEST(StepTest, MeasuresOnTheMonotonicClock) {
  Rules r;
  EXPECT_FALSE(r.step("k", At(0), true, false, 120 * kSecond));
  // The wall clock was set back an hour; 120 s passed nonetheless.
  Instant later = At(120);
  later.wall_ns -= 3600 * kSecond;
  // Only the monotonic clock advanced 120 s, while the wall clock went back 3480 s. Timing the run
  // on the wall clock would give negative elapsed time and no raise.
  EXPECT_TRUE(r.step("k", later, true, false, 120 * kSecond));
}

// A disk at 91% with the 120 s delay: samples at 0 and 60 s raise nothing, 120 s raises once, and
// later samples stay silent while the key stays active.
TEST(UpdateTest, DiskRaisesAtTheThirdSampleOnly) {
  Rules r;
  Sample s;
  s.disks = std::vector<DiskOut>{Disk("/", 91)};
  for (double t : {0, 60}) EXPECT_THAT(Feed(r, t, s), IsEmpty()) << t;
  std::vector<Event> ev = Feed(r, 120, s);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, "disk");
  EXPECT_EQ(ev[0].Key, "disk:/");
  // At is whole wall-clock Unix seconds of the raising sample.
  EXPECT_EQ(ev[0].At, kWallBase + 120);
  for (double t : {180, 240, 3600}) EXPECT_THAT(Feed(r, t, s), IsEmpty()) << t;
  EXPECT_THAT(r.Active(), ElementsAre("disk:/"));
}

TEST(UpdateTest, DiskRaisesAtASampleSlightlyEarly) {
  Rules r;
  Sample s;
  s.disks = std::vector<DiskOut>{Disk("/", 91)};
  EXPECT_THAT(Feed(r, 0, s), IsEmpty());
  // 119.5 s is past the 119 s mark, so a sample just short of the full delay raises.
  EXPECT_THAT(Keys(Feed(r, 119.5, s)), ElementsAre("disk:/"));
}

// Each case says whether a sample is bad (raises a fresh key after its delay)
// and whether it is good (clears an active key after 299 s).
TEST(UpdateTest, Conditions) {
  // Each builder starts from the quiet defaults and changes one figure. Disk builders use "/data".
  auto mem = [](double v) {
    Sample s;
    s.mem = v;
    return s;
  };
  auto swap = [](double v) {
    Sample s;
    s.swap_rate = v;
    return s;
  };
  auto load = [](double v, int cores) {
    Sample s;
    s.load = v;
    s.cores = cores;
    return s;
  };
  auto disk = [](double pct, std::optional<double> full = std::nullopt) {
    Sample s;
    s.disks = std::vector<DiskOut>{Disk("/data", pct, full)};
    return s;
  };
  auto inode = [](double pct) {
    Sample s;
    s.disks = std::vector<DiskOut>{Disk("/data", 10, std::nullopt, pct)};
    return s;
  };
  // raiser makes the key active so that probe can be tested for clearing. bad and good are the
  // expected classification of probe.
  struct Case {
    const char* name;
    std::string key;
    Duration delay;
    Sample raiser;  // a clearly bad sample
    Sample probe;
    bool bad;
    bool good;
  };
  // The rows fix the bounds. Disk is bad at 90% or more, or when full in under 48 h; it is good
  // below 87% with no estimate under 72 h. 95% is bad even with a 100 h estimate. Inode is bad at
  // 90 and good below 87. Memory is bad at 95 and good below 90. Swap rate is bad at 500 and good
  // below 100. Delays are 120, 600 and 900 s.
  const Case cases[] = {
      {"disk 90", "disk:/data", 120 * kSecond, disk(95), disk(90), true, false},
      {"disk 89.9", "disk:/data", 120 * kSecond, disk(95), disk(89.9), false, false},
      {"disk 87", "disk:/data", 120 * kSecond, disk(95), disk(87), false, false},
      {"disk 86.9", "disk:/data", 120 * kSecond, disk(95), disk(86.9), false, true},
      {"disk 80 full in 40 h", "disk:/data", 120 * kSecond, disk(95), disk(80, 40), true, false},
      {"disk 80 full in 48 h", "disk:/data", 120 * kSecond, disk(95), disk(80, 48), false, false},
      {"disk 80 full in 60 h", "disk:/data", 120 * kSecond, disk(95), disk(80, 60), false, false},
      {"disk 80 full in 71.9 h", "disk:/data", 120 * kSecond, disk(95), disk(80, 71.9), false, false},
      {"disk 80 full in 72 h", "disk:/data", 120 * kSecond, disk(95), disk(80, 72), false, true},
      {"disk 88 full in 100 h", "disk:/data", 120 * kSecond, disk(95), disk(88, 100), false, false},
      {"disk 95 full in 100 h", "disk:/data", 120 * kSecond, disk(80, 40), disk(95, 100), true, false},
      {"inode 90", "inode:/data", 120 * kSecond, inode(95), inode(90), true, false},
      {"inode 87", "inode:/data", 120 * kSecond, inode(95), inode(87), false, false},
      {"inode 86.9", "inode:/data", 120 * kSecond, inode(95), inode(86.9), false, true},
      {"memory 95", "memory", 600 * kSecond, mem(99), mem(95), true, false},
      {"memory 94.9", "memory", 600 * kSecond, mem(99), mem(94.9), false, false},
      {"memory 90", "memory", 600 * kSecond, mem(99), mem(90), false, false},
      {"memory 89.9", "memory", 600 * kSecond, mem(99), mem(89.9), false, true},
      {"swap 500", "swap", 600 * kSecond, swap(900), swap(500), true, false},
      {"swap 499", "swap", 600 * kSecond, swap(900), swap(499), false, false},
      {"swap 100", "swap", 600 * kSecond, swap(900), swap(100), false, false},
      {"swap 99.9", "swap", 600 * kSecond, swap(900), swap(99.9), false, true},
      {"load 2.0 on 1 core", "load", 900 * kSecond, load(5, 1), load(2.0, 1), false, false},
      {"load 2.01 on 1 core", "load", 900 * kSecond, load(5, 1), load(2.01, 1), true, false},
      {"load 1.5 on 1 core", "load", 900 * kSecond, load(5, 1), load(1.5, 1), false, false},
      {"load 1.49 on 1 core", "load", 900 * kSecond, load(5, 1), load(1.49, 1), false, true},
      {"load 2.0 on 0 cores", "load", 900 * kSecond, load(5, 0), load(2.0, 0), false, false},
      {"load 2.01 on 0 cores", "load", 900 * kSecond, load(5, 0), load(2.01, 0), true, false},
      {"load 1.49 on 0 cores", "load", 900 * kSecond, load(5, 0), load(1.49, 0), false, true},
      {"load 8 on 4 cores", "load", 900 * kSecond, load(20, 4), load(8, 4), false, false},
      {"load 8.01 on 4 cores", "load", 900 * kSecond, load(20, 4), load(8.01, 4), true, false},
      {"load 5.99 on 4 cores", "load", 900 * kSecond, load(20, 4), load(5.99, 4), false, true},
      {"load 6 on 4 cores", "load", 900 * kSecond, load(20, 4), load(6, 4), false, false},
  };
  // Load is bad strictly above 2 × cores (8.01 on 4) and good strictly below 1.5 × cores (5.99 on
  // 4). Zero cores behaves like one core.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Integer division of the Duration gives whole seconds, e.g. 600 × kSecond gives 600.0.
    const double delay = static_cast<double>(c.delay / kSecond);
    {
      // From a fresh engine, a bad probe held from 0 to the delay must raise and stay active; any
      // other probe must raise nothing.
      Rules r;
      EXPECT_THAT(Feed(r, 0, c.probe), IsEmpty());
      EXPECT_EQ(Contains(Keys(Feed(r, delay, c.probe)), c.key), c.bad);
      EXPECT_EQ(Contains(r.Active(), c.key), c.bad);
    }
    {
      // With the key active, the probe starts a run at delay + 60 s and is seen again exactly 299
      // s later, the clearing point. No event is expected either way, because clearing is silent.
      Rules r;
      Feed(r, 0, c.raiser);
      ASSERT_TRUE(Contains(Keys(Feed(r, delay, c.raiser)), c.key));
      EXPECT_THAT(Feed(r, delay + 60, c.probe), IsEmpty());
      EXPECT_THAT(Feed(r, delay + 60 + 299, c.probe), IsEmpty());
      EXPECT_EQ(Contains(r.Active(), c.key), !c.good);
    }
  }
}

TEST(UpdateTest, ActiveDiskInTheBandStaysUntilClearlyBelow) {
  Rules r;
  Sample bad, band, good;
  bad.disks = std::vector<DiskOut>{Disk("/", 91)};
  band.disks = std::vector<DiskOut>{Disk("/", 88)};
  // The 80 h estimate is beyond 72 h, so it does not hold the key.
  good.disks = std::vector<DiskOut>{Disk("/", 86, 80.0)};
  Feed(r, 0, bad);
  ASSERT_THAT(Keys(Feed(r, 120, bad)), ElementsAre("disk:/"));
  double t = 180;
  // 1440 samples at 88% over a day neither raise again nor clear.
  for (; t < 180 + 24 * 3600; t += 60) ASSERT_THAT(Feed(r, t, band), IsEmpty());
  EXPECT_THAT(r.Active(), ElementsAre("disk:/"));
  const double first_good = t;
  // Samples at 0, 60, … 240 s of good are all under 299 s, so the key holds.
  for (; t < first_good + 299; t += 60) {
    EXPECT_THAT(Feed(r, t, good), IsEmpty());
    EXPECT_THAT(r.Active(), ElementsAre("disk:/")) << t - first_good;
  }
  EXPECT_THAT(Feed(r, t, good), IsEmpty());  // the sixth good sample, 300 s on
  EXPECT_THAT(r.Active(), IsEmpty());
}

// minutes is the bad run's length rounded half up: 599 s gives 9.98, so 10; 629 s gives 10.48, so
// 10; 630 s gives 10.5, so 11; 899 s gives 15. 599 and 899 s still raise because of the one-second
// tolerance.
TEST(UpdateTest, Minutes) {
  struct Case {
    const char* name;
    Sample bad;
    std::string key;
    double gap;  // seconds between the first bad sample and the raising one
    int64_t minutes;
  };
  Sample mem, swap, load;
  mem.mem = 96;
  swap.swap_rate = 600;
  load.load = 100;
  const Case cases[] = {
      {"memory exactly 600 s", mem, "memory", 600, 10},
      {"memory a second early", mem, "memory", 599, 10},
      {"memory 629 s", mem, "memory", 629, 10},
      {"memory 630 s rounds up", mem, "memory", 630, 11},
      {"swap 600 s", swap, "swap", 600, 10},
      {"load 900 s", load, "load", 900, 15},
      {"load 899 s", load, "load", 899, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rules r;
    EXPECT_THAT(Feed(r, 0, c.bad), IsEmpty());
    std::vector<Event> ev = Feed(r, c.gap, c.bad);
    ASSERT_THAT(Keys(ev), ElementsAre(c.key));
    ASSERT_TRUE(ev[0].Detail.has_value());
    EXPECT_EQ(std::get<int64_t>(ev[0].Detail->at("minutes")), c.minutes);
  }
}

TEST(UpdateTest, DetailMaps) {
  // 900 s covers every delay (120, 600 and 900 s), so the second sample raises everything at once.
  const double gaps[] = {0, 900};
  Sample s;
  s.mem = 97.5;
  s.swap_rate = 612.25;
  s.swap_pct = 33.3;
  s.load = 9.5;
  s.cores = 4;
  DiskOut root = Disk("/", 93.4, 30.5, 91.2);
  root.Total = 500'000'000'000ULL;
  root.Used = 467'000'000'000ULL;
  root.RateBPH = -2048;
  // Its inode default of 1 keeps inode:/srv/data quiet.
  DiskOut data = Disk("/srv/data", 95);  // no estimate: both figures null
  s.disks = std::vector<DiskOut>{root, data};
  s.top_cpu = {P(7, "burner"), P(8, "second")};
  s.top_mem = {P(9, "hog"), P(3, "other")};

  Rules r;
  std::vector<Event> ev;
  for (double t : gaps) ev = Feed(r, t, s);
  // Per mount in list order, disk comes before inode, then memory, swap and load follow.
  ASSERT_THAT(Keys(ev), ElementsAre("disk:/", "inode:/", "disk:/srv/data", "memory", "swap", "load"));
  for (const Event& e : ev) EXPECT_EQ(e.At, kWallBase + 900) << e.Key;

  EXPECT_EQ(ev[0].Kind, "disk");
  // RateBPH is reported as a double, and total and used as uint64_t.
  ExpectDetail(ev[0].Detail, {{"mount", "/"},
                              {"pct", 93.4},
                              {"full_in_h", 30.5},
                              {"rate_bph", -2048.0},
                              {"total", uint64_t{500'000'000'000ULL}},
                              {"used", uint64_t{467'000'000'000ULL}}});
  EXPECT_EQ(ev[1].Kind, "inode");
  ExpectDetail(ev[1].Detail, {{"mount", "/"}, {"pct", 91.2}});
  ExpectDetail(ev[2].Detail, {{"mount", "/srv/data"},
                              {"pct", 95.0},
                              {"full_in_h", std::monostate{}},
                              {"rate_bph", std::monostate{}},
                              {"total", uint64_t{1000}},
                              {"used", uint64_t{950}}});
  EXPECT_EQ(ev[3].Kind, "memory");
  // The first entry of top_mem is reported. minutes is 15 because the run spans 0 to 900 s. For
  // load, the first entry of top_cpu is reported and limit is 2 × 4 cores.
  ExpectDetail(ev[3].Detail, {{"pct", 97.5}, {"minutes", int64_t{15}}, {"top", P(9, "hog")}});
  EXPECT_EQ(ev[4].Kind, "swap");
  ExpectDetail(ev[4].Detail, {{"rate", 612.25}, {"pct", 33.3}, {"minutes", int64_t{15}}});
  EXPECT_EQ(ev[5].Kind, "load");
  ExpectDetail(
      ev[5].Detail,
      {{"load", 9.5}, {"cores", int64_t{4}}, {"limit", 8.0}, {"minutes", int64_t{15}}, {"top", P(7, "burner")}});
}

// With empty top lists, top is monostate. With 0 cores, cores is reported as 0 but limit is 2.0,
// as for one core, so a load of 3 is bad in both passes. Memory raises at 600 s, load only at its
// 900 s delay.
TEST(UpdateTest, DetailsWithEmptyTopListsAndFewCores) {
  for (int cores : {1, 0}) {
    SCOPED_TRACE(cores);
    Sample s;
    s.mem = 96;
    s.load = 3;
    s.cores = cores;
    Rules r;
    Feed(r, 0, s);
    std::vector<Event> ev = Feed(r, 600, s);
    ASSERT_THAT(Keys(ev), ElementsAre("memory"));
    ExpectDetail(ev[0].Detail, {{"pct", 96.0}, {"minutes", int64_t{10}}, {"top", std::monostate{}}});
    ev = Feed(r, 900, s);
    ASSERT_THAT(Keys(ev), ElementsAre("load"));
    ExpectDetail(ev[0].Detail, {{"load", 3.0},
                                {"cores", int64_t{cores}},
                                {"limit", 2.0},
                                {"minutes", int64_t{15}},
                                {"top", std::monostate{}}});
  }
}

// A signal raises on first sight with no delay. Kind comes from the Signal's first field, while
// Key is the map key even though the Signal holds a different string.
TEST(UpdateTest, SignalPresentOnce) {
  Rules r;
  Sample with, without;
  with.signals["miner:42"] =
      Signal{"miner", "ignored", kWallBase - 5, DetailMap{{"pid", int64_t{42}}, {"name", "xmrig"}}};
  std::vector<Event> ev = Feed(r, 0, with);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, "miner");
  EXPECT_EQ(ev[0].Key, "miner:42");  // the key it is filed under
  EXPECT_EQ(ev[0].At, kWallBase);    // the sample's time, not the signal's
  ExpectDetail(ev[0].Detail, {{"name", "xmrig"}, {"pid", int64_t{42}}});

  // The key lingers up to 299 s after its last sighting and is dropped at 300 s without an event.
  for (double t : {60.0, 120.0, 299.0}) {
    EXPECT_THAT(Feed(r, t, without), IsEmpty());
    EXPECT_THAT(r.Active(), ElementsAre("miner:42")) << t;
  }
  EXPECT_THAT(Feed(r, 300, without), IsEmpty());
  EXPECT_THAT(r.Active(), IsEmpty());

  // Once forgotten, a new appearance raises it again.
  EXPECT_THAT(Keys(Feed(r, 360, with)), ElementsAre("miner:42"));
}

TEST(UpdateTest, RecurringSignalRaisesOnceAndLingersFromItsLastSighting) {
  Rules r;
  Sample with, without;
  with.signals["tmp_exe:7"] = Signal{"tmp_exe", "tmp_exe:7", 0, std::nullopt};
  std::vector<Event> ev = Feed(r, 0, with);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_FALSE(ev[0].Detail.has_value());  // no detail stays no detail
  // Sightings every 60 s up to 600 s raise nothing more and push the forgetting point to 900 s.
  for (double t = 60; t <= 600; t += 60) EXPECT_THAT(Feed(r, t, with), IsEmpty()) << t;
  EXPECT_THAT(Feed(r, 899, without), IsEmpty());
  EXPECT_THAT(r.Active(), ElementsAre("tmp_exe:7"));
  Feed(r, 900, without);
  EXPECT_THAT(r.Active(), IsEmpty());
}

TEST(UpdateTest, SignalsFollowThresholdEventsInKeyOrder) {
  Rules r;
  Sample s;
  s.mem = 99;
  // "/var" is listed before "/" and is reported first, so disk events follow list order rather
  // than key order.
  s.disks = std::vector<DiskOut>{Disk("/var", 99), Disk("/", 99)};
  Feed(r, 0, s);
  s.signals["tmp_exe:9"] = Signal{"tmp_exe", "tmp_exe:9", 0, DetailMap{}};
  s.signals["deleted_exe:12"] = Signal{"deleted_exe", "deleted_exe:12", 0, DetailMap{}};
  // Memory and both disks have been bad since 0; the signals, new at 600 s, come after them in
  // sorted key order.
  std::vector<Event> ev = Feed(r, 600, s);
  EXPECT_THAT(Keys(ev), ElementsAre("disk:/var", "disk:/", "memory", "deleted_exe:12", "tmp_exe:9"));
  EXPECT_EQ(ev[3].Kind, "deleted_exe");
  EXPECT_EQ(ev[4].Kind, "tmp_exe");
}

TEST(UpdateTest, VanishedMountIsForgottenWithoutEvent) {
  Rules r;
  Sample both, root_only, none;
  both.disks = std::vector<DiskOut>{Disk("/", 95, std::nullopt, 95), Disk("/data", 95, std::nullopt, 95)};
  root_only.disks = std::vector<DiskOut>{Disk("/", 95, std::nullopt, 95)};
  both.mem = root_only.mem = none.mem = 99;
  Feed(r, 0, both);
  Feed(r, 600, both);
  // Active lists keys sorted, rule and signal keys mixed.
  ASSERT_THAT(r.Active(), ElementsAre("disk:/", "disk:/data", "inode:/", "inode:/data", "memory"));

  // Dropping "/data" from the list erases both its disk and inode keys, with no event.
  EXPECT_THAT(Feed(r, 660, root_only), IsEmpty());
  EXPECT_THAT(r.Active(), ElementsAre("disk:/", "inode:/", "memory"));

  // A mount that comes back starts over and waits out its delay again.
  EXPECT_THAT(Feed(r, 720, both), IsEmpty());
  // Bad again from 720 s, the mount raises 120 s later.
  EXPECT_THAT(Keys(Feed(r, 840, both)), ElementsAre("disk:/data", "inode:/data"));

  // No disk list at all forgets every mount, but nothing else.
  EXPECT_THAT(Feed(r, 900, none), IsEmpty());
  EXPECT_THAT(r.Active(), ElementsAre("memory"));
  none.disks = std::vector<DiskOut>{};
  EXPECT_THAT(Feed(r, 960, none), IsEmpty());
  EXPECT_THAT(r.Active(), ElementsAre("memory"));
}

// Mount forgetting runs here (disks is nullopt), yet keys beginning with "disk" or "inode" without
// a mount after the colon survive it.
TEST(UpdateTest, SignalKeysAreNotTakenForMounts) {
  Rules r;
  Sample s;
  s.signals["diskless:1"] = Signal{"miner", "", 0, std::nullopt};
  s.signals["inode"] = Signal{"miner", "", 0, std::nullopt};
  s.signals["inode:"] = Signal{"miner", "", 0, std::nullopt};  // a prefix alone names no mount
  Feed(r, 0, s);
  EXPECT_THAT(Feed(r, 60, s), IsEmpty());  // a forgotten state would be raised anew
  EXPECT_THAT(r.Active(), ElementsAre("diskless:1", "inode", "inode:"));
}

// State lives only in a Rules object, so a new one waits the full 600 s swap delay again: 660 to
// 1260 s.
TEST(UpdateTest, FreshEngineRaisesAPersistingProblemAfterItsDelay) {
  Sample s;
  s.swap_rate = 800;
  Rules before;
  Feed(before, 0, s);
  ASSERT_THAT(Keys(Feed(before, 600, s)), ElementsAre("swap"));

  std::unique_ptr<Rules> after = NewRules();
  EXPECT_THAT(after->Active(), IsEmpty());
  EXPECT_THAT(Feed(*after, 660, s), IsEmpty());
  EXPECT_THAT(Keys(Feed(*after, 1260, s)), ElementsAre("swap"));
}

TEST(ActiveTest, EmptyWhenNothingIsRaised) {
  Rules r;
  EXPECT_THAT(r.Active(), IsEmpty());
  Sample s;
  s.mem = 99;  // bad, but not yet for long enough
  Feed(r, 0, s);
  EXPECT_THAT(r.Active(), IsEmpty());
}

// At 900 s, memory and load (100 on 4 cores) have raised, and so has "/var" at 95%, while "/" at
// 10% has not. The signals raised at 0 s.
TEST(ActiveTest, RuleAndSignalKeysAscending) {
  Rules r;
  Sample s;
  s.mem = 99;
  s.load = 100;
  s.disks = std::vector<DiskOut>{Disk("/var", 95), Disk("/", 10)};
  s.signals["cpu_hog:5"] = Signal{"cpu_hog", "", 0, std::nullopt};
  s.signals["tmp_exe:3"] = Signal{"tmp_exe", "", 0, std::nullopt};
  Feed(r, 0, s);
  Feed(r, 900, s);
  EXPECT_THAT(r.Active(), ElementsAre("cpu_hog:5", "disk:/var", "load", "memory", "tmp_exe:3"));
}

}  // namespace
}  // namespace agent
