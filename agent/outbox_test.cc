/*
 * Tests the outbox against a real Collector built over a temporary host root, with the state
 * directory inside it. The fixture feeds snapshots, rule events, setuid lists and web walks
 * straight into the collector. Make builds a new collector from setup_ to stand for the agent's
 * next run, and Installed performs a first run that sends and saves an install inventory at kT0.
 * The cases cover the state file's life cycle, inventory refresh and its caps, the content and
 * numbering of each message type, event pacing and diffs, and scan threads publishing
 * concurrently.
 */
#include "outbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs.h"
#include "scans.h"
#include "inventory_setuid.h"
#include "test_support.h"

namespace agent {
namespace {

using ::agent::testing::StderrCapture;

using ::agent::testing::ErrorOfKind;
using ::agent::testing::PermBits;
using ::agent::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr int64_t kT0 = 1700000000;     // 22:13:20 UTC
constexpr int64_t kDay0 = kT0 / 86400;  // 19675
// Start of the UTC day after kT0, so kMidnight - 1 still falls on kDay0.
constexpr int64_t kMidnight = (kDay0 + 1) * 86400;

Instant At(int64_t unix) { return Instant::FromUnix(unix); }

// Serializes an Inv the way the state file does, so tests can compare lists, null ones included,
// as text.
std::string InvJson(const Inv& inv) {
  JsonWriter w;
  WriteJson(w, inv);
  return *w.Finish();
}

// Fields in PortOut's own order. The defaults leave the process unknown: pid 0, no name, no user.
PortOut Port(std::string proto, std::string addr, int port, bool local, int pid = 0, std::string name = "",
             std::string user = "") {
  return PortOut{std::move(proto), std::move(addr), port, local, pid, std::move(name), std::move(user)};
}

class OutboxTest : public ::testing::Test {
 protected:
  OutboxTest() {
    setup_.cfg.StateDir = tmp.Path("var/agent");
    setup_.host = tmp.path();  // no crontabs or keys unless a test writes them
    setup_.version = "1.4.0";
    // Only root is in the password file unless a test replaces it and calls Make.
    setup_.users = NewUserCache(tmp.Write("etc/passwd", "root:x:0:0:root:/root:/bin/bash\n"));
    // Started 300 s before kT0; the rollup test checks this as StartedAt.
    setup_.started = At(kT0 - 300);
    Make();
  }

  // A collector made afresh from setup_, as the next run of the agent makes
  // it. The earlier ones stay, for the outboxes that refer to them.
  void Make() {
    if (c_) retired_.push_back(std::move(c_));
    c_ = std::make_unique<Collector>(setup_);
  }
  // The latest sample's snapshot and host facts, as change leaves them.
  template <typename Change>
  void Snapshot(Change&& change) {
    // The snapshot and the host facts are copied, edited and set back together, the way a sample
    // replaces both.
    Current current = c_->state().current();
    HostInfo host = c_->state().hostInfo();
    change(current, host);
    c_->state().SetSnapshot(std::move(current), std::move(host));
  }
  // Rule events waiting for the next event report: these only.
  void Pending(std::vector<Event> events) {
    c_->state().ClearPendingEvents();
    c_->state().AddEvents(std::move(events));
  }
  void Ports(std::optional<std::vector<PortOut>> ports) {
    Snapshot([&](Current& current, HostInfo&) { current.Ports = std::move(ports); });
  }
  // The list of a setuid scan that finished.
  void Setuid(std::vector<std::string> lines) {
    SetuidScan scan;
    scan.lines = std::move(lines);
    c_->scans().PublishSetuid(std::move(scan));
  }
  // A web-root walk that found these files, published as the scan worker does.
  void WebWalk(const std::vector<std::string>& paths, const std::vector<std::string>& roots = {"/var/www"}) {
    WebScan scan;
    for (const std::string& path : paths) scan.state.Append(path, 1700000000, 4);
    scan.state.Sort();
    c_->scans().PublishWebWalk(std::move(scan), roots, false);
  }

  std::string StatePath() const { return JoinPath(setup_.cfg.StateDir, "inventory.json"); }
  std::string StateFile() const {
    Result<std::string> content = ReadFile(StatePath());
    // A missing or unreadable file reads as empty text, which the tests take to mean not written.
    return content ? *content : "";
  }

  // A first run that sends its install inventory at kT0 with the given ports.
  std::unique_ptr<Outbox> Installed(std::vector<PortOut> ports) {
    // The snapshot must hold the ports before RefreshInventory reads them.
    Ports(std::move(ports));
    auto ob = NewOutbox(*c_, true);
    ob->RefreshInventory();
    ob->Full(At(kT0));
    ob->SaveState();
    return ob;
  }

  TempDir tmp;
  CollectorSetup setup_;
  std::unique_ptr<Collector> c_;
  std::vector<std::unique_ptr<Collector>> retired_;
};

TEST_F(OutboxTest, FirstRunSendsInstall) {
  auto ob = NewOutbox(*c_, true);
  EXPECT_TRUE(ob->NeedFull());
  Ports(std::vector<PortOut>{Port("tcp", "0.0.0.0", 22, false, 640, "sshd", "root")});
  ob->RefreshInventory();
  InventoryMsg m = ob->Full(At(kT0));

  // header() does not set V, so the 1 comes from Header's own default.
  EXPECT_EQ(m.header.V, 1);
  EXPECT_EQ(m.header.Type, "inventory");
  EXPECT_EQ(m.header.T, kT0);
  EXPECT_EQ(m.header.Seq, 1);
  EXPECT_EQ(m.header.Version, "1.4.0");
  EXPECT_EQ(m.Reason, "install");
  // Cron and ssh_keys are empty but present because their readers ran. Setuid is null because no
  // scan has published.
  EXPECT_EQ(InvJson(m.Inventory), R"({"ports":["tcp/22"],"cron":[],"ssh_keys":[],"setuid":null})");
  ASSERT_TRUE(m.Ports);
  EXPECT_EQ(m.Ports->at(0).Name, "sshd");
  EXPECT_FALSE(ob->NeedFull());
  EXPECT_EQ(ob->state().InstalledAt, kT0);
  EXPECT_EQ(InvJson(ob->state().Sent), InvJson(m.Inventory));

  // Written only once the report is safe, which the service decides.
  EXPECT_EQ(StateFile(), "");
  ob->SaveState();
  EXPECT_EQ(StateFile(), *EncodeState(ob->state()));
  // The file and every directory created for it are private to the owner.
  EXPECT_EQ(PermBits(StatePath()), 0600u);
  EXPECT_EQ(PermBits(tmp.Path("var")), 0700u);
  EXPECT_EQ(PermBits(setup_.cfg.StateDir), 0700u);
  // No temporary file is left behind after the atomic write.
  EXPECT_FALSE(Stat(StatePath() + ".tmp"));
}

TEST_F(OutboxTest, RestartWithStateSendsResyncOnlyOnRequest) {
  Installed({Port("tcp", "0.0.0.0", 22, false)});

  auto ob = NewOutbox(*c_, true);
  EXPECT_FALSE(ob->NeedFull());
  EXPECT_EQ(ob->state().InstalledAt, kT0);
  // Resync is called from another thread to exercise the atomic flag.
  std::thread([&] { ob->Resync(); }).join();
  EXPECT_TRUE(ob->NeedFull());

  ob->RefreshInventory();
  // The state loaded from disk makes this a resync, even in a fresh Outbox.
  InventoryMsg m = ob->Full(At(kT0 + 3600));
  EXPECT_EQ(m.Reason, "resync");
  EXPECT_EQ(m.header.Seq, 1);  // numbering starts again in every run
  EXPECT_EQ(ob->state().InstalledAt, kT0);
  EXPECT_FALSE(ob->NeedFull());
}

TEST_F(OutboxTest, StateWithoutInstallTimeLoadsListsButInstalls) {
  tmp.Write(
      "var/agent/inventory.json",
      R"({"sent":{"ports":["tcp/22"],"cron":[],"ssh_keys":null,"setuid":["/usr/bin/su"]},"installed_at":0,"hash_day":0})");
  auto ob = NewOutbox(*c_, true);
  EXPECT_TRUE(ob->NeedFull());
  EXPECT_EQ(InvJson(ob->state().Sent), R"({"ports":["tcp/22"],"cron":[],"ssh_keys":null,"setuid":["/usr/bin/su"]})");

  ob->RefreshInventory();
  InventoryMsg m = ob->Full(At(kT0));
  EXPECT_EQ(m.Reason, "install");
  EXPECT_EQ(ob->state().InstalledAt, kT0);
}

TEST_F(OutboxTest, UnusableStateFileCountsAsAbsent) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file at all
  };
  const Case cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"garbage", "\x01\x02not json"},
      {"cut short", R"({"sent":{"ports":["tcp/22"]},"installed_at":1700000000)"},
      {"null", "null"},
      {"array", R"([{"installed_at":1700000000}])"},
      {"sent not an object", R"({"sent":[],"installed_at":1700000000})"},
      {"list not an array", R"({"sent":{"ports":"tcp/22"},"installed_at":1700000000})"},
      {"item not a string", R"({"sent":{"cron":[5]},"installed_at":1700000000})"},
      {"time as a string", R"({"installed_at":"1700000000"})"},
      {"time with a fraction", R"({"installed_at":1700000000.5})"},
      {"time out of range", R"({"installed_at":18446744073709551615})"},
  };
  // Each case starts without a file, so no content carries over from the case before.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Remove(StatePath());
    if (tc.content) tmp.Write("var/agent/inventory.json", *tc.content);
    auto ob = NewOutbox(*c_, true);
    EXPECT_TRUE(ob->NeedFull());
    EXPECT_EQ(ob->state().InstalledAt, 0);
    // Every list stays null, not merely empty.
    EXPECT_EQ(InvJson(ob->state().Sent), InvJson(Inv{}));
  }
}

TEST_F(OutboxTest, StateFileThatIsNoFileIsRemovedUnread) {
  // A named pipe would block an ordinary open until a writer came.
  tmp.Mkdir("var/agent");
  ASSERT_EQ(mkfifo(StatePath().c_str(), 0600), 0);
  StderrCapture captured;
  auto ob = NewOutbox(*c_, true);
  // The expected stderr shows the pipe is reported and removed rather than opened, so the
  // constructor does not block.
  EXPECT_EQ(captured.Text(), "state file " + StatePath() + " is not a regular file: removed\n");
  EXPECT_TRUE(ob->NeedFull());
  EXPECT_FALSE(Lstat(StatePath()));
}

TEST_F(OutboxTest, WithoutPersistNothingIsReadOrWritten) {
  Installed({});
  const std::string before = StateFile();

  // The saved state from Installed is ignored: NeedFull is true and the next full says install.
  auto ob = NewOutbox(*c_, false);
  EXPECT_TRUE(ob->NeedFull());
  Ports(std::vector<PortOut>{Port("tcp", "0.0.0.0", 80, false)});
  ob->RefreshInventory();
  EXPECT_EQ(ob->Full(At(kT0 + 60)).Reason, "install");
  ob->Rollup(At(kT0 + 120));
  ob->SaveState();
  EXPECT_EQ(StateFile(), before);

  // A state directory that does not exist stays absent, so not even the directory is created.
  setup_.cfg.StateDir = tmp.Path("elsewhere");
  Make();
  auto fresh = NewOutbox(*c_, false);
  fresh->RefreshInventory();
  fresh->Full(At(kT0));
  fresh->SaveState();
  EXPECT_FALSE(Stat(setup_.cfg.StateDir));
}

TEST_F(OutboxTest, RefreshInventory) {
  Ports(std::vector<PortOut>{Port("udp", "127.0.0.53", 53, true), Port("tcp", "0.0.0.0", 80, false),
                             Port("tcp", "::", 80, false), Port("tcp", "0.0.0.0", 22, false)});
  // Gaps set beforehand are replaced by the refresh's own, which are empty because nothing was
  // unreadable.
  c_->state().SetInventoryGaps({{"/var/spool/cron/crontabs/bob"}, {"/home/bob/.ssh/authorized_keys"}, 0, 0});
  Setuid({"/usr/bin/passwd"});
  auto ob = NewOutbox(*c_, false);
  ob->RefreshInventory();
  EXPECT_EQ(InvJson(ob->current()), R"({"ports":["tcp/22","tcp/80","udp/53/local"],"cron":[],"ssh_keys":[],)"
                                    R"("setuid":["/usr/bin/passwd"]})");
  EXPECT_THAT(c_->state().inventoryGaps().cronUnreadable, IsEmpty());
  EXPECT_THAT(c_->state().inventoryGaps().sshUnreadable, IsEmpty());

  Make();  // no ports, and no setuid scan has finished
  ob = NewOutbox(*c_, false);
  ob->RefreshInventory();
  EXPECT_EQ(InvJson(ob->current()), R"({"ports":[],"cron":[],"ssh_keys":[],"setuid":null})");

  // The host's crontabs and root's keys enter.
  tmp.Write("etc/crontab", "17 * * * * root run-parts /etc/cron.hourly\n");
  tmp.Write("root/.ssh/authorized_keys",
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl admin\n");
  ob->RefreshInventory();
  EXPECT_THAT(*ob->current().Cron, ElementsAre("/etc/crontab: 17 * * * * root run-parts /etc/cron.hourly"));
  ASSERT_THAT(*ob->current().SSHKeys, SizeIs(1));
  // The key is listed by owner, type and fingerprint, not by its raw text.
  EXPECT_THAT((*ob->current().SSHKeys)[0], StartsWith("root ssh-ed25519 SHA256:"));
}

TEST_F(OutboxTest, RefreshInventoryNotesTheCutLists) {
  setup_.users = NewUserCache(tmp.Write("etc/passwd",
                                        "root:x:0:0:root:/root:/bin/bash\n"
                                        "www-data:x:33:33::/var/www:/usr/sbin/nologin\n"
                                        "adam:x:1000:1000::/home/adam:/bin/bash\n"));
  Make();
  std::string adam, web;
  // 550 entries over two accounts. A cut of 250 leaves 300 in the list.
  for (int i = 0; i < 350; i++) adam += "* * * * * a" + std::to_string(i) + "\n";
  for (int i = 0; i < 200; i++) web += "* * * * * w" + std::to_string(i) + "\n";
  tmp.Write("var/spool/cron/crontabs/adam", adam);
  tmp.Write("var/spool/cron/crontabs/www-data", web);
  auto ob = NewOutbox(*c_, false);
  ob->RefreshInventory();
  // www-data is a system account of the password file: all its entries first.
  const std::vector<std::string>& cron = *ob->current().Cron;
  EXPECT_EQ(
      std::count_if(cron.begin(), cron.end(), [](const std::string& e) { return e.find("/www-data:") != e.npos; }),
      200);
  EXPECT_EQ(c_->state().inventoryGaps().cronCut, 250u);
  EXPECT_EQ(c_->state().inventoryGaps().sshCut, 0u);

  // Once the entries are under the cap the cut returns to 0, because each refresh replaces the
  // gaps.
  tmp.Write("var/spool/cron/crontabs/adam", "* * * * * a\n");
  ob->RefreshInventory();
  EXPECT_EQ(c_->state().inventoryGaps().cronCut, 0u);
}

TEST_F(OutboxTest, RefreshInventoryReadsCronInTheConfiguredForm) {
  setup_.cfg.CommandLines = CommandLineForm::kProgram;
  Make();
  tmp.Write("etc/crontab", "17 * * * * root run-parts /etc/cron.hourly\n");
  auto ob = NewOutbox(*c_, false);
  ob->RefreshInventory();
  // kProgram keeps the command's program and drops its arguments, as the expected entry shows.
  EXPECT_THAT(*ob->current().Cron, ElementsAre("/etc/crontab: 17 * * * * root run-parts"));
}

TEST_F(OutboxTest, FullCarriesPortRecordsInSnapshotOrder) {
  auto ob = NewOutbox(*c_, false);
  ob->RefreshInventory();
  // With no ports in the snapshot, Ports is null rather than empty.
  EXPECT_FALSE(ob->Full(At(kT0)).Ports);

  // The records keep snapshot order, unsorted, and both tcp/80 sockets appear even though they
  // share one key.
  Ports(std::vector<PortOut>{Port("tcp", "0.0.0.0", 80, false, 900, "nginx", "root"),
                             Port("tcp", "0.0.0.0", 22, false, 640, "sshd", "root"),
                             Port("tcp", "::", 80, false, 900, "nginx", "root")});
  ob->RefreshInventory();
  InventoryMsg m = ob->Full(At(kT0 + 60));
  ASSERT_TRUE(m.Ports);
  ASSERT_EQ(m.Ports->size(), 3u);
  EXPECT_EQ((*m.Ports)[0].Addr, "0.0.0.0");
  EXPECT_EQ((*m.Ports)[1].Port, 22);
  EXPECT_EQ((*m.Ports)[2].Addr, "::");
}

TEST_F(OutboxTest, SetuidListIsRepeatedUntilAScanRuns) {
  auto first = NewOutbox(*c_, true);
  first->RefreshInventory();
  EXPECT_FALSE(first->Full(At(kT0)).Inventory.Setuid);  // fresh install, no scan yet

  Setuid({"/usr/bin/passwd"});
  first->RefreshInventory();
  EXPECT_THAT(first->Full(At(kT0 + 60)).Inventory.Setuid, Optional(ElementsAre("/usr/bin/passwd")));
  first->SaveState();

  // Next run: no scan has finished yet, so the list last sent goes out again.
  Make();
  auto second = NewOutbox(*c_, true);
  second->Resync();
  second->RefreshInventory();
  InventoryMsg m = second->Full(At(kT0 + 3600));
  EXPECT_THAT(m.Inventory.Setuid, Optional(ElementsAre("/usr/bin/passwd")));
  // The repeated list is recorded as sent again, so it survives another restart.
  EXPECT_THAT(second->state().Sent.Setuid, Optional(ElementsAre("/usr/bin/passwd")));

  // An empty scan result is still a list, so it replaces the old one instead of repeating it.
  Setuid({});
  second->RefreshInventory();
  EXPECT_THAT(second->Full(At(kT0 + 7200)).Inventory.Setuid, Optional(IsEmpty()));
}

TEST_F(OutboxTest, HeartbeatBeforeAnySample) {
  auto ob = NewOutbox(*c_, false);
  // With no sample yet every figure is zero, and the spooled count passes through unchanged.
  HeartbeatMsg m = ob->Heartbeat(At(kT0), 4);
  EXPECT_EQ(m.header.Type, "heartbeat");
  EXPECT_EQ(m.header.Seq, 1);
  EXPECT_EQ(m.header.T, kT0);
  EXPECT_EQ(m.UptimeS, 0);
  EXPECT_EQ(m.CPU, 0);
  EXPECT_EQ(m.Mem, 0);
  EXPECT_EQ(m.Disk, 0);
  EXPECT_EQ(m.DiskMount, "");
  EXPECT_FALSE(m.FullInH);
  EXPECT_THAT(m.Active, IsEmpty());
  EXPECT_EQ(m.Spooled, 4);
}

TEST_F(OutboxTest, HeartbeatFigures) {
  Snapshot([](Current& current, HostInfo& host) {
    host.UptimeS = 5000;
    current.CPU = 12.5;
    current.Mem.UsedPct = 61.2;
  });
  // Puts the memory rule into the active set, as Active shows.
  c_->state().rules().step("memory", At(kT0), true, false, 0);
  auto ob = NewOutbox(*c_, false);
  HeartbeatMsg m = ob->Heartbeat(At(kT0), 0);
  EXPECT_EQ(m.UptimeS, 5000);
  EXPECT_EQ(m.CPU, 12.5);
  EXPECT_EQ(m.Mem, 61.2);
  EXPECT_THAT(m.Active, ElementsAre("memory"));
}

TEST_F(OutboxTest, HeartbeatDisk) {
  auto disk = [](std::string mount, double pct, std::optional<double> full = std::nullopt) {
    DiskOut d;
    d.Mount = std::move(mount);
    d.Pct = pct;
    d.FullInH = full;
    return d;
  };
  struct Case {
    const char* name;
    std::optional<std::vector<DiskOut>> disks;
    double want_disk;
    std::string want_mount;
    std::optional<double> want_full;
  };
  // In the last case FullInH comes from /var although / is the fullest, and /srv, with no
  // estimate, is skipped.
  const Case cases[] = {
      {"no disks", std::nullopt, 0, "", std::nullopt},
      {"empty list", std::vector<DiskOut>{}, 0, "", std::nullopt},
      {"fullest wins", std::vector<DiskOut>{disk("/", 90), disk("/var", 20)}, 90, "/", std::nullopt},
      {"last of equal wins", std::vector<DiskOut>{disk("/", 50), disk("/var", 50)}, 50, "/var", std::nullopt},
      {"empty disk names itself", std::vector<DiskOut>{disk("/boot", 0)}, 0, "/boot", std::nullopt},
      {"smallest hours of any disk",
       std::vector<DiskOut>{disk("/", 90, 30), disk("/var", 20, 5.5), disk("/srv", 10), disk("/data", 5, 8)}, 90, "/",
       5.5},
  };
  auto ob = NewOutbox(*c_, false);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Snapshot([&](Current& current, HostInfo&) { current.Disks = tc.disks; });
    HeartbeatMsg m = ob->Heartbeat(At(kT0), 0);
    EXPECT_EQ(m.Disk, tc.want_disk);
    EXPECT_EQ(m.DiskMount, tc.want_mount);
    EXPECT_EQ(m.FullInH, tc.want_full);
  }
}

TEST_F(OutboxTest, RollupAgentHostCurrentAndWebRoot) {
  // 90.7 s, which the rollup reports as 90 in SampleS.
  setup_.cfg.SampleInterval = 90 * kSecond + 700 * kMillisecond;
  setup_.cfg.RollupInterval = 15 * kMinute;
  Make();
  Snapshot([](Current& current, HostInfo& host) {
    host.Hostname = "web1";
    current.At = kT0 - 10;
    current.CPU = 4.5;
  });
  Ports(std::vector<PortOut>{Port("tcp", "0.0.0.0", 22, false)});
  c_->state().rules().step("load", At(kT0), true, false, 0);
  auto ob = NewOutbox(*c_, false);

  RollupMsg m = ob->Rollup(At(kT0));
  EXPECT_EQ(m.header.Type, "rollup");
  EXPECT_EQ(m.Agent.Version, "1.4.0");
  EXPECT_EQ(m.Agent.UID, static_cast<int>(geteuid()));
  EXPECT_EQ(m.Agent.Root, geteuid() == 0);
  EXPECT_EQ(m.Agent.Skipped, c_->Skipped());
  // The fixture configures no web roots, so that scan is listed as skipped.
  EXPECT_THAT(m.Agent.Skipped, ::testing::Contains("web_roots_not_configured"));
  EXPECT_EQ(m.Agent.SampleS, 90);
  EXPECT_EQ(m.Agent.ReportS, 900);
  EXPECT_EQ(m.Agent.StartedAt, kT0 - 300);
  EXPECT_EQ(m.Host.Hostname, "web1");
  EXPECT_THAT(m.Active, ElementsAre("load"));
  EXPECT_EQ(m.Current.At, kT0 - 10);
  EXPECT_EQ(m.Current.CPU, 4.5);
  EXPECT_FALSE(m.Current.Ports);
  // Only the rollup's copy loses the ports.
  EXPECT_TRUE(c_->state().current().Ports);  // the snapshot itself keeps them
  EXPECT_FALSE(m.WebRoot);

  std::vector<std::string> files;
  for (int i = 0; i < 12; i++) files.push_back("/var/www/f" + std::to_string(i) + ".php");
  // Twelve files under the one root.
  WebWalk(files);
  m = ob->Rollup(At(kT0 + 900));
  ASSERT_TRUE(m.WebRoot);
  EXPECT_THAT(m.WebRoot->Roots, ElementsAre("/var/www"));
  EXPECT_EQ(m.WebRoot->Files, 12);
  EXPECT_EQ(m.WebRoot->LastScan, c_->scans().WebRoot()->LastScan);
  EXPECT_FALSE(m.WebRoot->Changes);
}

TEST_F(OutboxTest, RollupMinutes) {
  // Start of the minute that holds kT0.
  const int64_t minute = kT0 / 60 * 60;
  minuteAgg busy;
  busy.n = 3;
  busy.cpu = 10;  // mean 3.33
  busy.cpuMax = 7.25;
  busy.load = 1;     // mean 0.333
  busy.mem = 150.5;  // mean 50.17
  busy.memMax = 60.04;
  busy.swap = 0;
  busy.swapIO = 1;  // mean 0.33
  busy.rx = 1000;   // mean 333.3
  busy.tx = 2999;   // mean 999.67: cut, not rounded
  busy.disk = 80.06;
  minuteAgg quiet;
  quiet.n = 1;
  quiet.cpu = quiet.cpuMax = 1;
  c_->state().AddToMinute(minute, quiet);
  c_->state().AddToMinute(minute - 60, busy);
  auto ob = NewOutbox(*c_, false);

  RollupMsg m = ob->Rollup(At(minute + 20));
  ASSERT_TRUE(m.Minutes);
  ASSERT_EQ(m.Minutes->size(), 2u);
  const Minute& first = (*m.Minutes)[0];
  EXPECT_EQ(first.T, minute - 60);
  // 10 / 3 rounds to 3.3, 150.5 / 3 to 50.2, 1 / 3 to 0.33 for load and 0.3 for swap I/O, and
  // 60.04 to 60.
  EXPECT_EQ(first.CPU, 3.3);
  EXPECT_EQ(first.CPUMax, 7.3);
  EXPECT_EQ(first.Load1, 0.33);
  EXPECT_EQ(first.Mem, 50.2);
  EXPECT_EQ(first.MemMax, 60);
  EXPECT_EQ(first.Swap, 0);
  EXPECT_EQ(first.SwapIO, 0.3);
  EXPECT_EQ(first.RX, 333);
  EXPECT_EQ(first.TX, 999);
  EXPECT_EQ(first.Disk, 80.1);
  EXPECT_EQ(first.N, 3);
  EXPECT_EQ((*m.Minutes)[1].T, minute);  // the running minute goes out too
  EXPECT_EQ((*m.Minutes)[1].N, 1);
  // TakeMinutes left the collector with no buckets.
  EXPECT_THAT(c_->state().minutes(), IsEmpty());

  EXPECT_FALSE(ob->Rollup(At(minute + 25)).Minutes);  // no sample in between

  // The rest of the minute arrives in the next rollup under the same t.
  c_->state().AddToMinute(minute, quiet);
  m = ob->Rollup(At(minute + 80));
  ASSERT_TRUE(m.Minutes);
  ASSERT_EQ(m.Minutes->size(), 1u);
  EXPECT_EQ((*m.Minutes)[0].T, minute);
}

TEST_F(OutboxTest, RollupHashOncePerDay) {
  auto ob = NewOutbox(*c_, true);
  EXPECT_THAT(ob->Rollup(At(kT0 - 60)).InvHash, IsEmpty());  // nothing sent yet
  EXPECT_EQ(ob->state().HashDay, 0);

  Ports(std::vector<PortOut>{Port("tcp", "0.0.0.0", 22, false)});
  ob->RefreshInventory();
  ob->Full(At(kT0));
  RollupMsg m = ob->Rollup(At(kT0 + 60));
  // Setuid was never collected, so it has no digest.
  EXPECT_EQ(m.InvHash, (std::map<std::string, std::string>{
                           {"cron", HashItems({})}, {"ports", HashItems({"tcp/22"})}, {"ssh_keys", HashItems({})}}));
  EXPECT_EQ(ob->state().HashDay, kDay0);
  ob->SaveState();
  // The day survives encoding and decoding through the file.
  EXPECT_EQ(DecodeState(StateFile())->HashDay, kDay0);

  // Still day kDay0, so no second digest.
  EXPECT_THAT(ob->Rollup(At(kMidnight - 1)).InvHash, IsEmpty());

  // The digests describe what was sent, not the inventory as refreshed since.
  Ports(std::vector<PortOut>{Port("tcp", "0.0.0.0", 80, false)});
  ob->RefreshInventory();
  m = ob->Rollup(At(kMidnight));
  EXPECT_EQ(m.InvHash["ports"], HashItems({"tcp/22"}));
  EXPECT_EQ(ob->state().HashDay, kDay0 + 1);
  ob->SaveState();

  // A restart on the same day sends no second digest.
  auto restarted = NewOutbox(*c_, true);
  // The new outbox reads HashDay kDay0 + 1 from the file saved above.
  EXPECT_THAT(restarted->Rollup(At(kMidnight + 3600)).InvHash, IsEmpty());
}

TEST_F(OutboxTest, EventWaitsForTheGap) {
  auto ob = NewOutbox(*c_, false);
  const Duration gap = 60 * kSecond;
  Pending({Event{"load", "load", kT0, std::nullopt}});
  std::optional<EventMsg> m = ob->Event(At(kT0), gap);  // the first call always passes
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Events.size(), 1u);
  EXPECT_THAT(c_->state().pendingEvents(), IsEmpty());

  Pending({Event{"memory", "memory", kT0 + 10, std::nullopt}});
  // 10 s after the last message, so this call is held and the pending event stays.
  EXPECT_FALSE(ob->Event(At(kT0 + 10), gap));
  c_->state().AddEvents({Event{"swap", "swap", kT0 + 30, std::nullopt}});
  EXPECT_FALSE(ob->Event(At(kT0 + 59), gap));
  EXPECT_EQ(c_->state().pendingEvents().size(), 2u);

  // At exactly the gap the message goes, because only a shorter interval holds it. Both held
  // events go together, in the order they were added.
  m = ob->Event(At(kT0 + 60), gap);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Events.size(), 2u);
  EXPECT_EQ(m->Events[0].Kind, "memory");
  EXPECT_EQ(m->Events[1].Kind, "swap");
  // Seq 2 because held calls build no header.
  EXPECT_EQ(m->header.Seq, 2);
}

TEST_F(OutboxTest, EventWithNothingToReport) {
  auto ob = NewOutbox(*c_, false);
  // Nothing pending and no full inventory: no message, and no number is used up, as the
  // heartbeat's 1 shows.
  EXPECT_FALSE(ob->Event(At(kT0), 0));
  EXPECT_EQ(ob->Heartbeat(At(kT0), 0).header.Seq, 1);

  const Duration gap = 60 * kSecond;
  Pending({Event{"load", "load", kT0, std::nullopt}});
  ASSERT_TRUE(ob->Event(At(kT0 + 100), gap));
  EXPECT_FALSE(ob->Event(At(kT0 + 160), gap));  // passes the gap, but has nothing
  Pending({Event{"memory", "memory", kT0 + 161, std::nullopt}});
  // Measured from the last message sent, not from the empty call.
  std::optional<EventMsg> m = ob->Event(At(kT0 + 161), gap);
  ASSERT_TRUE(m);
  // The empty call at kT0 + 160 used no number, so this is only the third header.
  EXPECT_EQ(m->header.Seq, 3);
}

TEST_F(OutboxTest, EventBeforeAnyFullHasNoDiff) {
  auto ob = NewOutbox(*c_, false);
  Ports(std::vector<PortOut>{Port("tcp", "0.0.0.0", 22, false)});
  ob->RefreshInventory();
  // No full inventory was sent, so the ports in cur_ are not a difference.
  EXPECT_FALSE(ob->Event(At(kT0), 0));
}

TEST_F(OutboxTest, EventPortChanges) {
  auto ob = Installed({Port("tcp", "0.0.0.0", 22, false, 640, "sshd", "root"), Port("tcp", "0.0.0.0", 8080, false)});

  Ports(std::vector<PortOut>{Port("tcp", "0.0.0.0", 22, false, 640, "sshd", "root")});
  ob->RefreshInventory();
  std::optional<EventMsg> m = ob->Event(At(kT0 + 60), 0);
  ASSERT_TRUE(m);
  EXPECT_THAT(m->Events, IsEmpty());
  ASSERT_EQ(m->InvDiff.size(), 1u);
  // Only a removal: Added is null, and no port records go out.
  EXPECT_FALSE(m->InvDiff["ports"].Added);
  EXPECT_THAT(m->InvDiff["ports"].Removed, Optional(ElementsAre("tcp/8080")));
  EXPECT_THAT(m->Ports, IsEmpty());
  EXPECT_THAT(ob->state().Sent.Ports, Optional(ElementsAre("tcp/22")));
  ob->SaveState();
  EXPECT_EQ(StateFile(), *EncodeState(ob->state()));
  EXPECT_FALSE(ob->Event(At(kT0 + 120), 0));  // told once

  // Adds a local listener to the snapshot's existing list.
  Snapshot([](Current& current, HostInfo&) {
    current.Ports->push_back(Port("tcp", "127.0.0.1", 5432, true, 777, "postgres", "postgres"));
  });
  ob->RefreshInventory();
  m = ob->Event(At(kT0 + 180), 0);
  ASSERT_TRUE(m);
  EXPECT_THAT(m->InvDiff["ports"].Added, Optional(ElementsAre("tcp/5432/local")));
  EXPECT_FALSE(m->InvDiff["ports"].Removed);
  // Added ports carry their whole record from the snapshot.
  ASSERT_EQ(m->Ports.size(), 1u);
  EXPECT_EQ(m->Ports[0].Name, "postgres");
  EXPECT_EQ(m->Ports[0].PID, 777);
  // The sent list becomes the refreshed one, so the next event compares against it.
  EXPECT_THAT(ob->state().Sent.Ports, Optional(ElementsAre("tcp/22", "tcp/5432/local")));
}

TEST_F(OutboxTest, EventKeepsUncollectedListsAsSent) {
  Setuid({"/usr/bin/passwd"});
  Installed({Port("tcp", "0.0.0.0", 22, false)});

  Make();  // a new run whose setuid scan has not finished, and no ports
  auto ob = NewOutbox(*c_, true);
  ob->RefreshInventory();
  // Ports were collected, though empty, and so differ. Setuid was not collected in this run, so it
  // neither shows in the diff nor loses its sent value.
  std::optional<EventMsg> m = ob->Event(At(kT0 + 60), 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->InvDiff.size(), 1u);
  EXPECT_TRUE(m->InvDiff.contains("ports"));
  EXPECT_THAT(ob->state().Sent.Ports, Optional(IsEmpty()));
  EXPECT_THAT(ob->state().Sent.Setuid, Optional(ElementsAre("/usr/bin/passwd")));
}

TEST_F(OutboxTest, EventTakesWebChanges) {
  auto ob = NewOutbox(*c_, false);
  WebWalk({"/var/www/b.php"});  // the baseline
  WebWalk({"/var/www/a.php", "/var/www/b.php"});
  std::optional<EventMsg> m = ob->Event(At(kT0), 0);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Web);
  EXPECT_EQ(m->Web->NAdded, 1);
  EXPECT_THAT(m->Events, IsEmpty());
  EXPECT_THAT(m->InvDiff, IsEmpty());
  EXPECT_THAT(m->Web->Added, Optional(ElementsAre("/var/www/a.php")));
  // Taking the changes left none pending, so the next call has nothing to send.
  EXPECT_FALSE(c_->scans().PendingWebChanges());
  EXPECT_FALSE(ob->Event(At(kT0 + 1), 0));
}

TEST_F(OutboxTest, WebChangesPublishedDuringEventsAreNeverLost) {
  auto ob = NewOutbox(*c_, false);
  constexpr int kScans = 2000;
  std::atomic<bool> done{false};
  WebWalk({});  // the baseline
  // Every walk adds exactly one file, so the NAdded counts summed over all taken changes must
  // equal kScans, however the threads interleave.
  std::thread scanner([&] {
    // Each walk finds one file more than the one before.
    std::vector<std::string> files;
    for (int i = 0; i < kScans; i++) {
      files.push_back("/var/www/" + std::to_string(1000000 + i));
      WebWalk(files);
    }
    done = true;
  });
  int64_t seen = 0;
  int64_t t = kT0;
  // Gap 0 and a rising t mean only the content decides whether a message goes.
  auto take = [&] {
    if (std::optional<EventMsg> m = ob->Event(At(t++), 0); m && m->Web) seen += m->Web->NAdded;
  };
  while (!done) take();
  scanner.join();
  // A last take after the join collects whatever was published after the loop's final call.
  take();
  EXPECT_EQ(seen, kScans);
}

TEST_F(OutboxTest, CheckModeSequence) {
  auto ob = NewOutbox(*c_, false);
  Pending({Event{"load", "load", kT0, std::nullopt}});
  EXPECT_EQ(ob->Heartbeat(At(kT0), 0).header.Seq, 1);
  ob->RefreshInventory();
  EXPECT_EQ(ob->Full(At(kT0)).header.Seq, 2);
  EXPECT_EQ(ob->Rollup(At(kT0)).header.Seq, 3);
  std::optional<EventMsg> m = ob->Event(At(kT0), 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.Seq, 4);
  EXPECT_EQ(m->header.Type, "event");
}

TEST(OutboxStateFileTest, EncodeAndDecode) {
  invState state;
  state.Sent.Ports = std::vector<std::string>{"tcp/22", "udp/53/local"};
  // An empty list and a null ssh_keys are both kept apart in the encoding.
  state.Sent.Cron = std::vector<std::string>{};
  state.Sent.Setuid = std::vector<std::string>{"/usr/bin/su"};
  state.InstalledAt = kT0;
  state.HashDay = kDay0;
  Result<std::string> json = EncodeState(state);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"sent":{"ports":["tcp/22","udp/53/local"],"cron":[],"ssh_keys":null,"setuid":["/usr/bin/su"]},)"
                   R"("installed_at":1700000000,"hash_day":19675})");

  Result<invState> back = DecodeState(*json);
  ASSERT_TRUE(back);
  EXPECT_EQ(InvJson(back->Sent), InvJson(state.Sent));
  EXPECT_EQ(back->InstalledAt, kT0);
  EXPECT_EQ(back->HashDay, kDay0);

  // Members left out or unknown are tolerated, as an older or newer agent may write them.
  back = DecodeState(R"({"installed_at":5,"extra":{"x":[1]},"sent":{"ssh_keys":["k"]}})");
  ASSERT_TRUE(back);
  // Lists left out decode as null.
  EXPECT_EQ(InvJson(back->Sent), R"({"ports":null,"cron":null,"ssh_keys":["k"],"setuid":null})");
  EXPECT_EQ(back->InstalledAt, 5);
  EXPECT_EQ(back->HashDay, 0);
}

TEST(OutboxStateFileTest, DecodeRejectsOtherShapes) {
  // The first five fail before any member is read: two do not parse, and three are not objects.
  // The next three fail on a member or list item of the wrong type.
  for (const char* text : {"", "{", "[]", "\"x\"", "null", R"({"sent":1})", R"({"hash_day":true})",
                           R"({"sent":{"setuid":[null]}})", "{\"sent\":{\"cron\":[\"\xff\"]}}"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(DecodeState(text), ErrorOfKind(ErrorKind::kInvalid));
  }
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// The scans publish on their own thread while the run loop builds reports:
// every shared field is read and written under the collector's mutex.
TEST_F(OutboxTest, ScansPublishWhileReportsAreBuilt) {
  tmp.Write("www/index.php", "<?php\n");
  tmp.Write("bin/tool", "");
  // The setuid bit on 0755, which the expected entry shows as 4755.
  chmod(tmp.Path("bin/tool").c_str(), 04755);
  setup_.cfg.WebRoots = {tmp.Path("www")};
  Make();
  auto ob = NewOutbox(*c_, false);
  std::thread scans([&] {
    for (int i = 0; i < 20; i++) {
      tmp.Write("www/page" + std::to_string(i) + ".html", "");
      // Web walks and setuid scans run here, while refreshes, rollups and events run on the test
      // thread.
      ScanWebNow(setup_.cfg, setup_.proc, c_->scans(), false);
      WalkWatch watch;
      scanSetuidInto(c_->scans(), {tmp.Path("bin")}, {}, 100, watch);
    }
  });
  for (int i = 0; i < 20; i++) {
    ob->RefreshInventory();
    ob->Rollup(At(kT0 + i));
    ob->Event(At(kT0 + i), 0);
  }
  scans.join();
  // A refresh after the join sees the result of the final setuid scan.
  ob->RefreshInventory();
  // The scan reports the resolved path, so the expectation resolves it too.
  const std::string tool = RealPath(tmp.Path("bin/tool")).value_or("");
  EXPECT_THAT(*ob->current().Setuid, ElementsAre(tool + " 4755 uid=" + std::to_string(geteuid())));
}

}  // namespace
}  // namespace agent
