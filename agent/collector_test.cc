/*
 * Tests the collector against a fake host built in a temporary directory. The fixture writes proc
 * counters and host files, points a CollectorSetup at them and makes a Collector, and each test
 * rewrites files before calling Sample at chosen instants. Results are read back through state(),
 * previous() and signals(). The constructor takes its setup by value, so a test that changes
 * setup_ must call Make again before the change counts. SkippedChecks and CutLists are tested on
 * their own, as functions of a SkipFacts.
 */
#include "collector.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs.h"
#include "test_support.h"

namespace agent {
namespace {

using ::agent::testing::StderrCapture;

using ::testing::ElementsAre;
using testing::FakeProc;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::TempDir;

// The first cpu line takes user and idle as its first and fourth fields, with system fixed at 100.
// The two per-core lines match the Cores of 2 that HostDescription expects.
constexpr const char kStat[] =
    "cpu  %llu 0 100 %llu 0 0 0 0 0 0\n"
    "cpu0 1 0 1 1 0 0 0 0 0 0\n"
    "cpu1 1 0 1 1 0 0 0 0 0 0\n"
    "btime 1700000000\n";

// A fake host: proc counters that tests rewrite between samples, no processes
// and no disks unless a test adds them.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This is the baseline. RatesFromTheMonotonicInterval adds 50 to both user and idle, so busy
    // time is 50 of 100 ticks, which gives a CPU of 50.
    WriteStat(1000, 5000);
    WriteMemInfo();
    WriteVMStat(0, 0);
    WriteNetDev(0, 0);
    // These three load averages come back as Load {0.5, 0.4, 0.3}.
    dir_.Write("proc/loadavg", "0.50 0.40 0.30 1/100 12345\n");
    // The fraction is truncated, so UptimeS reads 3600.
    dir_.Write("proc/uptime", "3600.75 7000.00\n");
    // An empty mount table means no disk is statted unless a test writes a mount, as
    // SlowSampleNamesItsSlowestStep does.
    dir_.Write("proc/self/mountinfo", "");
    dir_.Write("proc/sys/kernel/hostname", "web-1\n");
    dir_.Write("proc/sys/kernel/osrelease", "6.1.0-test\n");
    dir_.Write("host/etc/os-release", "PRETTY_NAME=\"Test Linux 1\"\n");
    dir_.Write("passwd", "root:x:0:0:root:/root:/bin/bash\n");

    setup_.cfg = DefaultConfig();
    setup_.cfg.WebRoots = {"/var/www"};
    setup_.version = "0.1.0";
    setup_.proc = dir_.Path("proc");
    setup_.host = dir_.Path("host");
    // A single root entry, so accounts() has one account to give.
    setup_.users = NewUserCache(dir_.Path("passwd"));
    // Tests that change setup_ after this point must call Make again.
    Make();
  }

  // A collector made afresh from setup_.
  void Make() { c_ = std::make_unique<Collector>(setup_); }

  void WriteStat(unsigned long long user, unsigned long long idle) {
    char text[256];
    snprintf(text, sizeof text, kStat, user, idle);
    dir_.Write("proc/stat", text);
  }
  void WriteMemInfo() {
    // Of 1000 kB, 250 kB is available, so UsedPct is (1000-250)/1000 = 75. Swap is 400 kB with 300
    // kB free, so SwapUsed is 100 kB and SwapPct is 25. The collector reports these in bytes,
    // which is kB times 1024.
    dir_.Write("proc/meminfo",
               "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 250 kB\nSwapTotal: 400 kB\nSwapFree: 300 kB\n");
  }
  void WriteVMStat(uint64_t in, uint64_t out) {
    dir_.Write("proc/vmstat", "pswpin " + std::to_string(in) + "\npswpout " + std::to_string(out) + "\n");
  }
  void WriteNetDev(uint64_t rx, uint64_t tx) {
    // Two header lines come first, then eth0 with the received bytes as its first field and the
    // sent bytes as its ninth.
    dir_.Write("proc/net/dev", "Inter-|   Receive\n face |bytes\n  eth0: " + std::to_string(rx) + " 0 0 0 0 0 0 0 " +
                                   std::to_string(tx) + " 0 0 0 0 0 0 0\n");
  }
  // An instant at Unix second s whose monotonic reading agrees with it.
  static Instant At(double s) {
    // Both readings get the same nanoseconds, so At(120) also files its sample under minute 120.
    auto ns = static_cast<int64_t>(s * 1e9);
    return Instant{ns, ns};
  }

  TempDir dir_;
  // Built from dir_, so dir_ must be declared first: members are initialised in declaration order.
  FakeProc proc_{dir_};
  CollectorSetup setup_;
  std::unique_ptr<Collector> c_;
};

TEST_F(CollectorTest, FirstSampleHasNoRates) {
  // These counters are large, yet with no previous sample the rates still come out as zero.
  WriteNetDev(5'000'000, 7'000'000);
  c_->Sample(At(120));
  const Current& cur = c_->state().current();
  EXPECT_EQ(cur.At, 120);
  EXPECT_EQ(cur.CPU, 0);
  EXPECT_EQ(cur.RX, 0);
  EXPECT_EQ(cur.TX, 0);
  EXPECT_THAT(cur.Load, ElementsAre(0.5, 0.4, 0.3));
  EXPECT_EQ(cur.Mem.Total, 1000u * 1024);
  EXPECT_EQ(cur.Mem.Available, 250u * 1024);
  EXPECT_EQ(cur.Mem.UsedPct, 75);
  EXPECT_EQ(cur.Mem.SwapUsed, 100u * 1024);
  EXPECT_EQ(cur.Mem.SwapPct, 25);
  EXPECT_EQ(cur.Disks, std::nullopt);
  EXPECT_EQ(cur.Procs, 0);
  EXPECT_THAT(cur.TopCPU, IsEmpty());
  EXPECT_EQ(cur.Ports, std::nullopt);
  // One sample gives one minute, keyed by its starting second, with n of 1.
  ASSERT_EQ(c_->state().minutes().size(), 1u);
  EXPECT_EQ(c_->state().minutes().at(120).n, 1);
  EXPECT_EQ(c_->state().minutes().at(120).cpu, 0);
}

TEST_F(CollectorTest, RatesFromTheMonotonicInterval) {
  WriteNetDev(1'000'000, 1'000'000);
  WriteVMStat(40, 30);
  c_->Sample(At(100));
  WriteStat(1050, 5050);  // user +50, idle +50
  WriteNetDev(3'000'000, 2'000'001);
  WriteVMStat(100, 50);
  // The wall clock jumped back meanwhile; the monotonic reading counts.
  c_->Sample(Instant{50'000'000'000, At(110).mono_ns});
  EXPECT_EQ(c_->state().current().CPU, 50);
  // RX is (3,000,000 - 1,000,000) / 10 = 200,000 bytes per second.
  EXPECT_EQ(c_->state().current().RX, 200'000);
  EXPECT_EQ(c_->state().current().TX, 100'000);  // 100000.1 truncated

  // Swap pages: (100-40) + (50-30) = 80 over 10 s.
  double swap_io = 0;
  // The sum is taken over every minute, so the test does not depend on which minute the backward
  // wall clock files the rate under.
  for (const auto& [minute, agg] : c_->state().minutes()) swap_io += agg.swapIO;
  EXPECT_DOUBLE_EQ(swap_io, 8.0);
}

TEST_F(CollectorTest, RatesEdgeCases) {
  WriteNetDev(10'000'000, 10'000'000);
  c_->Sample(At(100));
  // Two seconds later: rx +2,000,000, tx +1,000,001.
  WriteNetDev(12'000'000, 11'000'001);
  // RX is 2,000,000 / 2 = 1,000,000. TX is 1,000,001 / 2 = 500,000.5, which truncates to 500,000.
  c_->Sample(At(102));
  EXPECT_EQ(c_->state().current().RX, 1'000'000);
  EXPECT_EQ(c_->state().current().TX, 500'000);

  // The same instant again: no rates, but the counters are still taken over.
  WriteNetDev(20'000'000, 20'000'000);
  // A zero interval yields no rates.
  c_->Sample(At(102));
  EXPECT_EQ(c_->state().current().RX, 0);
  EXPECT_EQ(c_->state().current().TX, 0);
  EXPECT_EQ(c_->previous().net.RX, 20'000'000u);

  // A counter that went down gives 0; the other is still computed.
  WriteNetDev(1'000, 20'000'400);
  c_->Sample(At(104));
  // RX fell from 20,000,000 to 1,000, so it gives 0. TX is 400 / 2 s = 200.
  EXPECT_EQ(c_->state().current().RX, 0);
  EXPECT_EQ(c_->state().current().TX, 200);
}

TEST_F(CollectorTest, MinuteAccumulators) {
  // Seconds 120, 150 and 179 fall in minute 120, and 180 opens minute 180.
  for (double t : {120.0, 150.0, 179.0, 180.0}) c_->Sample(At(t));
  ASSERT_EQ(c_->state().minutes().size(), 2u);
  EXPECT_EQ(c_->state().minutes().at(120).n, 3);
  EXPECT_EQ(c_->state().minutes().at(180).n, 1);
  // load is a running sum: three samples at 0.5 give 1.5. memMax is the highest UsedPct seen in
  // the minute.
  EXPECT_DOUBLE_EQ(c_->state().minutes().at(120).load, 1.5);
  EXPECT_DOUBLE_EQ(c_->state().minutes().at(120).memMax, 75);
}

TEST_F(CollectorTest, IncompleteSampleStillUpdatesTheSnapshot) {
  Remove(dir_.Path("proc/meminfo"));
  // With meminfo gone the snapshot and host info are still refreshed, but no minute is recorded.
  c_->Sample(At(120));
  EXPECT_EQ(c_->state().current().At, 120);
  EXPECT_EQ(c_->state().hostInfo().Hostname, "web-1");
  EXPECT_THAT(c_->state().minutes(), IsEmpty());

  WriteMemInfo();
  // With no cpu line there is again no minute, and the previous CPU counters stay at zero.
  dir_.Write("proc/stat", "intr 1 2 3\n");  // no cpu line
  c_->Sample(At(130));
  EXPECT_THAT(c_->state().minutes(), IsEmpty());
  EXPECT_EQ(c_->previous().cpu.Total(), 0u);
}

// The name reports give the architecture of the machine the tests run on,
// from the kernel's machine name and the word size of this program; "" for
// a machine this table does not know.
std::string ArchOfThisMachine() {
  utsname u{};
  if (uname(&u) != 0) return "";
  const bool narrow = sizeof(void*) == 4;  // a 32-bit build on a 64-bit kernel
  const std::map<std::string, std::string> names = {
      {"x86_64", narrow ? "386" : "amd64"},
      {"aarch64", narrow ? "arm" : "arm64"},
      {"i386", "386"},
      {"i686", "386"},
      {"armv7l", "arm"},
      {"armv6l", "arm"},
      {"riscv64", "riscv64"},
      {"ppc64le", "ppc64le"},
      {"s390x", "s390x"},
  };
  // A machine name missing from the table yields "".
  auto it = names.find(u.machine);
  return it == names.end() ? "" : it->second;
}

TEST_F(CollectorTest, HostDescription) {
  c_->Sample(At(120));
  const HostInfo& host = c_->state().hostInfo();
  EXPECT_EQ(host.Hostname, "web-1");
  EXPECT_EQ(host.Kernel, "6.1.0-test");
  EXPECT_EQ(host.OS, "Test Linux 1");
  // On a machine the table does not know, the test only checks that some architecture is reported.
  if (const std::string arch = ArchOfThisMachine(); !arch.empty()) {
    EXPECT_EQ(host.Arch, arch);
  } else {
    EXPECT_NE(host.Arch, "");
  }
  EXPECT_EQ(host.Cores, 2);
  EXPECT_EQ(host.BootTime, 1700000000);
  EXPECT_EQ(host.UptimeS, 3600);

  // Without /etc/os-release the one under /usr/lib serves.
  Remove(dir_.Path("host/etc/os-release"));
  // The fallback joins NAME and VERSION_ID with a space, giving "Fallback 2".
  dir_.Write("host/usr/lib/os-release", "NAME=Fallback\nVERSION_ID=2\n");
  c_->Sample(At(180));
  EXPECT_EQ(c_->state().hostInfo().OS, "Fallback 2");

  // An unreadable proc gives empty names and zeros, never a crash.
  setup_.proc = dir_.Path("missing");
  // The proc root lives in the copied setup, so the change needs a new collector.
  Make();
  c_->Sample(At(240));
  EXPECT_EQ(c_->state().hostInfo().Hostname, "");
  EXPECT_EQ(c_->state().hostInfo().Cores, 0);
  EXPECT_EQ(c_->state().current().Mem.Total, 0u);
}

TEST_F(CollectorTest, PendingEventsKeepTheNewestHundred) {
  // 101 miners, each under its own key: every key raises one event when it
  // first appears, in ascending key order.
  for (int i = 0; i < 101; i++) {
    // The pids run from 1000 to 1100 and the names from /opt/m/000 to /opt/m/100. The events are
    // raised in ascending key order, so keeping the newest 100 drops /opt/m/000 and leaves 001 at
    // the front.
    int pid = 1000 + i;
    char argv0[32];
    snprintf(argv0, sizeof argv0, "/opt/m/%03d", i);
    std::string base = "proc/" + std::to_string(pid);
    // The comm sits in parentheses. The 22nd field, the start time, is set to the pid, so every
    // process has a different start.
    dir_.Write(base + "/stat", std::to_string(pid) + " (xmrig) S 1 1 1 0 -1 4194304 100 0 0 0 10 5 0 0 20 0 1 0 " +
                                   std::to_string(pid) +
                                   " 12345678 3 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 "
                                   "17 0 0 0 0 0 0\n");
    // The command line holds just argv0, ending in NUL as proc writes it.
    dir_.Write(base + "/cmdline", std::string(argv0) + '\0');
  }
  setup_.self = 1;  // none of them is the agent
  Make();
  c_->Sample(At(120));
  ASSERT_EQ(c_->state().pendingEvents().size(), 100u);
  EXPECT_EQ(c_->state().pendingEvents().front().Key, "miner:xmrig:/opt/m/001");
  EXPECT_EQ(c_->state().pendingEvents().back().Key, "miner:xmrig:/opt/m/100");
}

TEST_F(CollectorTest, TopListsAndSignalsShowTheConfiguredCommandLine) {
  // The explicit length of 28 keeps the embedded NULs that separate the three arguments. A string
  // built from the literal alone would end at the first NUL.
  proc_.Process(300, "xmrig", 1, std::string("/opt/m/xmrig\0--pass\0hunter2\0", 28), "", FakeProc::kUserFlags, 300);
  setup_.self = 1;
  struct Case {
    CommandLineForm form;
    std::string want;
  };
  const Case cases[] = {
      {CommandLineForm::kRedacted, "/opt/m/xmrig --pass ***"},
      {CommandLineForm::kProgram, "/opt/m/xmrig"},
  };
  int64_t t = 120;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    setup_.cfg.CommandLines = c.form;
    // The command-line form is part of the copied config, so each case needs a fresh collector.
    Make();
    // Each case samples 60 s after the one before, first at 180 and then at 240.
    c_->Sample(At(static_cast<double>(t += 60)));
    ASSERT_EQ(c_->state().current().TopCPU.size(), 1u);
    ASSERT_EQ(c_->state().current().TopMem.size(), 1u);
    EXPECT_EQ(c_->state().current().TopCPU[0].Cmd, c.want);
    EXPECT_EQ(c_->state().current().TopMem[0].Cmd, c.want);
    // The signal's process detail must show the same form as the top lists.
    const Signal& miner = c_->signals().at("miner:xmrig:/opt/m/xmrig");
    EXPECT_EQ(std::get<Proc>(miner.Detail->at("process")).Cmd, c.want);
  }
}

// Kernel threads are those the kernel marks. Inside a PID namespace pid 2 and
// its children are the namespace's programs, with their signals, and the
// first process, named like its child, imitates no kernel thread; on a host
// a user process named like a real kernel thread still does.
TEST_F(CollectorTest, KernelThreadsAreThoseTheKernelMarks) {
  constexpr const char* kUser = FakeProc::kUserFlags;
  constexpr const char* kKernel = FakeProc::kKernelFlags;
  struct Process {
    int pid, ppid;
    std::string name;
    const char* flags;
    std::string exe, argv0;  // none for a kernel thread
  };
  struct Case {
    const char* name;
    std::vector<Process> tree;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"a PID namespace",
       {{1, 0, "sh", kUser, "/usr/bin/dash", "/bin/sh"},
        {2, 1, "sh", kUser, "/usr/bin/dash", "/bin/sh"},
        {3, 2, "xmrig", kUser, "/tmp/.x/xmrig", "/tmp/.x/xmrig"}},
       {"miner:xmrig:/tmp/.x/xmrig", "tmp_exe:/tmp/.x/xmrig"}},
      {"a host",
       {{1, 0, "systemd", kUser, "/usr/lib/systemd/systemd", "/sbin/init"},
        {2, 0, "kthreadd", kKernel, "", ""},
        {10, 2, "kworker/0:1", kKernel, "", ""},
        {11, 2, "z_wr_iss", kKernel, "", ""},
        {50, 1, "sleep", kUser, "/usr/bin/sleep", "[kworker/0:1]"},
        {51, 1, "z_wr_iss", kUser, "/var/lib/z/z_wr_iss", "z_wr_iss"}},
       {"masquerade:sleep:/usr/bin/sleep", "masquerade:z_wr_iss:/var/lib/z/z_wr_iss"}},
  };
  // None of these pids is the agent, so none of them is exempt from the signals.
  setup_.self = 99999;  // none of them is the agent
  Make();
  int64_t t = 120;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Process& p : c.tree) {
      // The pid is removed before writing, so a pid that an earlier case used starts clean.
      proc_.Remove(p.pid);
      proc_.Process(p.pid, p.name, p.ppid, p.argv0.empty() ? "" : p.argv0 + '\0', p.exe, p.flags,
                    static_cast<uint64_t>(p.pid));
    }
    c_->Sample(At(static_cast<double>(t += 60)));
    std::vector<std::string> keys;
    for (const auto& [key, signal] : c_->signals()) keys.push_back(key);
    // A std::map iterates in ascending key order, so the expected keys are listed sorted.
    EXPECT_EQ(keys, c.keys);
    // The tree is removed, so the next case samples only its own processes.
    for (const Process& p : c.tree) proc_.Remove(p.pid);
  }
}

TEST_F(CollectorTest, SlowSampleNamesItsSlowestStep) {
  // A single ext4 root mount, so the disk step calls statDisk exactly once.
  dir_.Write("proc/self/mountinfo", "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n");
  setup_.statDisk = [](const std::string&) -> Result<DiskStat> {
    usleep(300'000);  // a slow disk, within the deadline
    DiskStat st;
    st.total = 100;
    return st;
  };
  // Half of 400 ms is 200 ms, which the 300 ms disk call exceeds, so the log names disks as the
  // slowest step.
  setup_.cfg.SampleInterval = 400 * kMillisecond;
  Make();
  StderrCapture captured;
  c_->Sample(At(1000));
  const std::string log = captured.Text();
  EXPECT_THAT(log, MatchesRegex("sample took [0-9.]+ms, more than half the sample interval \\(slowest step: "
                                "disks [0-9.]+ms\\)\n"));
  // A slow disk that still answers before the deadline is reported.
  ASSERT_TRUE(c_->state().current().Disks);
  EXPECT_EQ(c_->state().current().Disks->size(), 1u);

  // Half of 60 s is 30 s, far above the sample's time, so nothing is logged.
  setup_.cfg.SampleInterval = 60 * kSecond;
  Make();
  StderrCapture captured2;
  c_->Sample(At(1060));
  EXPECT_EQ(captured2.Text(), "");
}

// Without trace_others both exe_paths_other_users and port_owners_other_users are skipped. Without
// read_others only the port owners are skipped.
TEST(SkippedChecksTest, InReportingOrder) {
  SkipFacts facts;
  facts.webRootsConfigured = true;
  struct Case {
    Privileges privileges;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{.read_others = true, .trace_others = true}, {}},
      {{.read_others = false, .trace_others = true}, {"port_owners_other_users"}},
      {{.read_others = true, .trace_others = false}, {"exe_paths_other_users", "port_owners_other_users"}},
      {{.read_others = false, .trace_others = false}, {"exe_paths_other_users", "port_owners_other_users"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "read_others " << c.privileges.read_others << ", trace_others "
                                      << c.privileges.trace_others);
    facts.privileges = c.privileges;
    EXPECT_EQ(SkippedChecks(facts), c.want);
  }

  // Default privileges report both permission checks. A missing web root is listed after them.
  facts.privileges = {};
  facts.webRootsConfigured = false;
  EXPECT_THAT(SkippedChecks(facts),
              ElementsAre("exe_paths_other_users", "port_owners_other_users", "web_roots_not_configured"));

  // Unreadable crontabs and ssh key files come between the permission entries and the web-root
  // entry.
  facts.inventory.cronUnreadable = {"/var/spool/cron/crontabs/bob"};
  facts.inventory.sshUnreadable = {"/home/bob/.ssh/authorized_keys"};
  EXPECT_THAT(SkippedChecks(facts),
              ElementsAre("exe_paths_other_users", "port_owners_other_users", "crontabs_unreadable",
                          "ssh_keys_unreadable", "web_roots_not_configured"));

  // The cut lists come last, in a fixed order, each only while it is cut.
  facts.privileges = {.read_others = true, .trace_others = true};
  facts.inventory.cronUnreadable.clear();
  facts.inventory.sshUnreadable.clear();
  facts.webRootsConfigured = true;
  facts.scans.webCut = 3;
  facts.inventory.sshCut = 57;
  EXPECT_THAT(SkippedChecks(facts), ElementsAre("ssh_keys_cut", "web_root_changes_cut"));
  facts.inventory.cronCut = 50;
  facts.portsCut = 1;
  facts.scans.setuidCut = 2;
  facts.scans.setuidIncomplete = true;
  // setuid_scan_incomplete precedes the cut entries. The cuts follow in the order cron, ssh,
  // ports, setuid, web root.
  EXPECT_THAT(SkippedChecks(facts), ElementsAre("setuid_scan_incomplete", "cron_entries_cut", "ssh_keys_cut",
                                                "ports_cut", "setuid_files_cut", "web_root_changes_cut"));
  using Cut = std::pair<std::string, std::size_t>;
  // CutLists keeps only the cut entries, in the same order, each with its count.
  // setuid_scan_incomplete has no count and is left out.
  EXPECT_THAT(CutLists(facts), ElementsAre(Cut{"cron_entries_cut", 50}, Cut{"ssh_keys_cut", 57}, Cut{"ports_cut", 1},
                                           Cut{"setuid_files_cut", 2}, Cut{"web_root_changes_cut", 3}));
}

}  // namespace
}  // namespace agent
