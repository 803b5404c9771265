// File systems that stop answering, seen from outside: a kept disk
// over-mounted by a hung FUSE file system, a web root on one, one below /tmp
// in the way of the setuid scan, and a /tmp so full that the scan runs out of
// entries. The schedule, the stop and the scans must hold whatever hangs.
//
// tests/hangfs.py serves the hung mounts: every call into one waits while a
// flag file outside it exists. A call that the server has already taken can
// not be interrupted, not even by SIGKILL, so every teardown releases the
// hangs first and only then ends the programs; should one still not end, the
// FUSE connection is aborted, which fails every held call at once.
//
// The mounts are made in a mount namespace of the test program's own: the
// agents it starts see them, nothing else on the host does, so that a hung
// mount can stall no other program on the machine.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clock.h"
#include "fs.h"
#include "test_support.h"
#include "text.h"

namespace agent {
namespace {

using testing::BackgroundProgram;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using testing::Lines;
using ::testing::Not;
using testing::Occurrences;
using testing::PrivateMounts;
using testing::ProgramResult;
using testing::Receiver;
using testing::RunProgram;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WaitFor;

const std::map<std::string, std::optional<std::string>> kCleanEnv = {{"KESTRELMOOR_AGENT_TOKEN", std::nullopt},
                                                                     {"KESTRELMOOR_AGENT_CONFIG", std::nullopt}};

// The stop line is due within 1 s of SIGTERM; the rest is room for a busy machine.
constexpr double kStopLineSeconds = 1.5;

double WallSeconds() { return static_cast<double>(Instant::Now().wall_ns) / 1e9; }

std::string HangfsScript() { return std::filesystem::path(RECEIVER_SCRIPT).parent_path() / "hangfs.py"; }

// The first line that starts with prefix and ends with suffix, or nullopt.
std::optional<std::string> FindLine(const std::string& log, const std::string& prefix, const std::string& suffix = "") {
  for (const std::string& line : Lines(log)) {
    if (line.size() >= prefix.size() + suffix.size() && line.starts_with(prefix) && line.ends_with(suffix)) {
      return line;
    }
  }
  return std::nullopt;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// ---- Mounts -------------------------------------------------------------------------

// The fields of the /proc/self/mountinfo line of the topmost mount at path
// (mount point and file system type), or nullopt.
struct MountInfo {
  std::string device;  // "major:minor"
  std::string type;
};
std::optional<MountInfo> TopMountAt(const std::string& path) {
  std::optional<MountInfo> found;
  for (const std::string& line : Lines(ReadFile("/proc/self/mountinfo").value_or(""))) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start <= line.size()) {
      std::size_t end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      fields.push_back(line.substr(start, end - start));
      start = end + 1;
    }
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end() || fields[4] != path) continue;
    found = MountInfo{fields[2], *(dash + 1)};  // later lines are mounted on top
  }
  return found;
}

// Why hangfs can't run on this machine, or "" when it can.
std::string FuseMissing() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return std::string("/dev/fuse: ") + std::strerror(errno);
  ProgramResult fusepy =
      RunProgram("/usr/bin/python3", {"-c", "try:\n  import fusepy\nexcept ImportError:\n  import fuse"});
  if (fusepy.status != 0) return "/usr/bin/python3 has no fusepy (Debian's python3-fusepy)";
  if (const std::string& error = PrivateMounts(); !error.empty()) return "no mount namespace of our own: " + error;
  // The connections' counters and their abort switch.
  const std::string connections = "/sys/fs/fuse/connections";
  if (!TopMountAt(connections) && mount("fusectl", connections.c_str(), "fusectl", 0, nullptr) != 0) {
    return "cannot mount fusectl on " + connections + ": " + std::strerror(errno);
  }
  return "";
}

// Why a loop-mounted ext4 can't be made here, or "".
std::string LoopMissing() {
  if (access("/sbin/mkfs.ext4", X_OK) != 0) return "no /sbin/mkfs.ext4 (e2fsprogs)";
  if (access("/dev/loop-control", R_OK | W_OK) != 0) return std::string("/dev/loop-control: ") + std::strerror(errno);
  if (const std::string& error = PrivateMounts(); !error.empty()) return "no mount namespace of our own: " + error;
  return "";
}

// Takes the mount at path off, lazily when it is busy.
void Unmount(const std::string& path) {
  if (umount2(path.c_str(), 0) != 0 && errno != EINVAL && errno != ENOENT) umount2(path.c_str(), MNT_DETACH);
}

// tests/hangfs.py serving backing at mountpoint while in scope, read-only.
// Every call into it waits while the flag file exists.
class HangMount {
 public:
  // With hang_below (a directory in the mount, "/a/b"), only what is below it hangs.
  HangMount(const std::string& backing, const std::string& mountpoint, const std::string& flag,
            const std::string& hang_below = "")
      : mountpoint_(mountpoint),
        flag_(flag),
        args_({HangfsScript(), backing, mountpoint, "--hang-flag", flag, "--size-mb", "64"}) {
    if (!hang_below.empty()) args_.insert(args_.end(), {"--hang-below", hang_below});
    server_ = std::make_unique<BackgroundProgram>("/usr/bin/python3", args_);
    WaitFor(
        [&] {
          std::optional<MountInfo> top = TopMountAt(mountpoint_);
          // Output without a running server: it failed.
          return (top && top->type == "fuse.hangfs") || (!server_->Err().empty() && !ServerRunning());
        },
        15);
    std::optional<MountInfo> top = TopMountAt(mountpoint_);
    if (top && top->type == "fuse.hangfs") {
      connection_ = "/sys/fs/fuse/connections/" + top->device.substr(top->device.find(':') + 1);
    } else {
      error_ = "hangfs did not mount " + mountpoint_ + ": " + server_->Err();
    }
  }
  ~HangMount() {
    Release();
    if (!connection_.empty()) Unmount(mountpoint_);
    WaitFor([&] { return !ServerRunning(); }, 5);  // it ends with its mount
    server_->Stop(SIGKILL);
  }
  HangMount(const HangMount&) = delete;
  HangMount& operator=(const HangMount&) = delete;

  // Empty once mounted; why not otherwise.
  const std::string& error() const { return error_; }
  const std::string& mountpoint() const { return mountpoint_; }

  void Hang() { EXPECT_TRUE(WriteFile(flag_, "", 0644).has_value()) << flag_; }
  void Release() { unlink(flag_.c_str()); }
  // Fails every call held now or later at once, even those past interrupting.
  void Abort() {
    if (!connection_.empty()) (void)WriteFile(connection_ + "/abort", "1", 0200);
  }
  // The calls into the mount that wait for an answer: those held while it hangs.
  int Waiting() const { return std::atoi(ReadFile(connection_ + "/waiting").value_or("-1").c_str()); }

 private:
  bool ServerRunning() const {
    std::string want = "/usr/bin/python3";
    want += '\0';
    for (const std::string& arg : args_) want += arg + '\0';
    for (const DirEntry& entry : ListDir("/proc").value_or(std::vector<DirEntry>{})) {
      if (entry.name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (ReadFile("/proc/" + entry.name + "/cmdline").value_or("") == want) return true;
    }
    return false;
  }

  std::string mountpoint_, flag_;
  std::vector<std::string> args_;
  std::unique_ptr<BackgroundProgram> server_;
  std::string connection_;  // the connection's directory below /sys/fs/fuse/connections
  std::string error_;
};

// A small ext4 file system in an image file, loop-mounted at mountpoint while in scope.
class LoopDisk {
 public:
  LoopDisk(const std::string& image, const std::string& mountpoint) : mountpoint_(mountpoint) {
    UniqueFd fd(open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0 || ftruncate(fd.get(), 16 << 20) != 0) {
      error_ = "cannot make " + image + ": " + std::strerror(errno);
      return;
    }
    ProgramResult made = RunProgram("/sbin/mkfs.ext4", {"-q", "-F", image});
    if (made.status != 0) {
      error_ = "mkfs.ext4: " + made.err;
      return;
    }
    ProgramResult mounted = RunProgram("/bin/mount", {"-t", "ext4", "-o", "loop", image, mountpoint});
    if (mounted.status != 0) {
      error_ = "mount -o loop: " + mounted.err;
      return;
    }
    mounted_ = true;
  }
  ~LoopDisk() {
    if (mounted_) Unmount(mountpoint_);
  }
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  const std::string& error() const { return error_; }

 private:
  std::string mountpoint_;
  bool mounted_ = false;
  std::string error_;
};

// ---- Running the agent --------------------------------------------------------------

// The agent with its standard error appended to journal and JOURNAL_STREAM
// naming that file, so that its lines carry their levels: started by a shell
// that redirects and then becomes the agent.
BackgroundProgram StartAgent(const std::vector<std::string>& args, const std::string& journal) {
  if (journal.empty()) return BackgroundProgram(AGENT_BINARY, args, kCleanEnv);
  auto quoted = [](const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string command = "exec " + quoted(AGENT_BINARY);
  for (const std::string& arg : args) command += " " + quoted(arg);
  command += " 2>>" + quoted(journal);
  struct stat st;
  EXPECT_EQ(stat(journal.c_str(), &st), 0) << journal;
  auto env = kCleanEnv;
  env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  return BackgroundProgram("/bin/sh", {"-c", command}, env);
}

// The agent or its dry run in the background, with bounded waits.
class Agent {
 public:
  explicit Agent(const std::vector<std::string>& args, const std::string& journal = "")
      : program_(StartAgent(args, journal)) {
    cmdline_ = std::string(AGENT_BINARY) + '\0';
    for (const std::string& arg : args) cmdline_ += arg + '\0';
    // Its pid, once it runs the agent.
    WaitFor(
        [&] {
          for (const DirEntry& entry : ListDir("/proc").value_or(std::vector<DirEntry>{})) {
            if (entry.name.find_first_not_of("0123456789") != std::string::npos) continue;
            if (ReadFile("/proc/" + entry.name + "/cmdline").value_or("") == cmdline_) {
              pid_ = std::stoi(entry.name);
              return true;
            }
          }
          return false;
        },
        10);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  std::string Out() const { return program_.Out(); }
  std::string Err() const { return program_.Err(); }
  bool WaitForErr(std::string_view text, double timeout_s) const { return program_.WaitForErr(text, timeout_s); }
  // Not yet exited (a zombie has no command line).
  bool Running() const {
    return pid_ > 0 && ReadFile("/proc/" + std::to_string(pid_) + "/cmdline").value_or("") == cmdline_;
  }
  void Signal(int signal) {
    if (Running()) kill(pid_, signal);
  }
  // The exit status once it ended within timeout_s, or nullopt while it runs on.
  std::optional<int> WaitExit(double timeout_s) {
    if (!WaitFor([&] { return !Running(); }, timeout_s)) return std::nullopt;
    return program_.Stop(SIGKILL);  // only reaps
  }
  // SIGTERM, then SIGKILL after a bound; false when even that did not end it,
  // as a call held by a hung mount prevents.
  bool End() {
    for (int signal : {SIGTERM, SIGKILL}) {
      Signal(signal);
      if (WaitExit(signal == SIGTERM ? 10 : 5)) return true;
    }
    return false;
  }

 private:
  BackgroundProgram program_;
  std::string cmdline_;
  pid_t pid_ = -1;
};

nlohmann::json Reports(const Receiver& receiver, const std::string& type) {
  nlohmann::json found = nlohmann::json::array();
  for (const nlohmann::json& request : receiver.Requests()) {
    nlohmann::json report = Receiver::Report(request);
    if (report.is_object() && report.value("type", "") == type) {
      report["received_at"] = request["at"];
      found.push_back(report);
    }
  }
  return found;
}

// The setuid list of the inventory that a dry run printed.
std::optional<std::vector<std::string>> SetuidLines(const std::string& out) {
  for (const std::string& doc : testing::JsonDocuments(out)) {
    nlohmann::json report = nlohmann::json::parse(doc, nullptr, false);
    if (!report.is_object() || report.value("type", "") != "inventory") continue;
    const nlohmann::json& setuid = report["inventory"]["setuid"];
    if (!setuid.is_array()) return std::nullopt;
    std::vector<std::string> lines;
    for (const nlohmann::json& line : setuid) lines.push_back(line.is_string() ? line.get<std::string>() : line.dump());
    return lines;
  }
  return std::nullopt;
}

std::vector<std::string> DiskMounts(const nlohmann::json& rollup) {
  std::vector<std::string> mounts;
  if (rollup["current"]["disks"].is_array()) {
    for (const nlohmann::json& disk : rollup["current"]["disks"]) mounts.push_back(disk.value("mount", ""));
  }
  return mounts;
}

std::vector<std::string> Skipped(const nlohmann::json& rollup) {
  std::vector<std::string> skipped;
  if (rollup["agent"]["skipped"].is_array()) {
    for (const nlohmann::json& item : rollup["agent"]["skipped"]) skipped.push_back(item.get<std::string>());
  }
  return skipped;
}

// Heartbeat k (from 0) is due k heartbeat intervals after the start, on the
// sample tick that comes then: so it arrives at most one tick late.
void ExpectHeartbeatsOnSchedule(const nlohmann::json& heartbeats, double started_at, int count) {
  ASSERT_GE(heartbeats.size(), static_cast<std::size_t>(count)) << heartbeats.dump();
  EXPECT_EQ(heartbeats[0]["seq"], 1);
  for (int k = 0; k < count; k++) {
    const double offset = heartbeats[k]["received_at"].get<double>() - started_at;
    const double due = 30.0 * k;
    EXPECT_GE(offset, due - 1) << "heartbeat " << k << " came " << offset << " s after the start";
    EXPECT_LE(offset, due + 5 + 2) << "heartbeat " << k << " came " << offset << " s after the start";
  }
}

// ---- The fixture --------------------------------------------------------------------

class HangTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& mount : mounts_) mount->Release();
    if (agent_ && !agent_->End()) {
      ADD_FAILURE() << "the agent did not end once the hangs were released; aborting the FUSE connections";
      for (auto& mount : mounts_) mount->Abort();
      if (!agent_->End()) {
        ADD_FAILURE() << "the agent did not end even then; left behind";
        (void)agent_.release();
      }
    }
    agent_.reset();
    while (!mounts_.empty()) mounts_.pop_back();  // the over-mounts before the disks below
    while (!disks_.empty()) disks_.pop_back();
    if (!top_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(top_, ec);
    }
  }

  // A fresh directory right below /tmp, whatever TMPDIR says, removed once its mounts are gone.
  std::string TopOfTmp() {
    std::string path = "/tmp/km-hang-XXXXXX";
    if (mkdtemp(path.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << path << ": " << std::strerror(errno);
      return "";
    }
    top_ = path;
    return top_;
  }

  // A hangfs mount at mountpoint serving backing, its flag in the test's
  // directory; nullptr, with a failure, when it did not mount.
  HangMount* Mount(const std::string& backing, const std::string& mountpoint, const std::string& hang_below = "") {
    const std::string flag = dir_.Path("hang-" + std::to_string(mounts_.size()));
    mounts_.push_back(std::make_unique<HangMount>(backing, mountpoint, flag, hang_below));
    if (!mounts_.back()->error().empty()) {
      ADD_FAILURE() << mounts_.back()->error();
      return nullptr;
    }
    return mounts_.back().get();
  }

  std::string Config(const std::string& url, const std::string& extra = "") {
    return dir_.Write("agent.yaml", "token: test-token_1\nurl: " + url + "\nstate_dir: " + dir_.Path("state") +
                                        "\nsample_interval: 5s\nheartbeat_interval: 30s\n" + extra);
  }

  Agent& Run(const std::string& config, const std::string& journal = "") {
    agent_ = std::make_unique<Agent>(std::vector<std::string>{"run", "--config", config}, journal);
    return *agent_;
  }
  Agent& Check(const std::string& config) {
    agent_ = std::make_unique<Agent>(std::vector<std::string>{"check", "--config", config});
    return *agent_;
  }

  // SIGTERM with a mount still hung: the stop line comes at once, the exit
  // once the hang is released, with status 0.
  void ExpectStopWhileHung(std::vector<HangMount*> hung) {
    ASSERT_TRUE(agent_);
    const Instant asked = Instant::Now();
    agent_->Signal(SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return FindLine(agent_->Err(), "stopping (", " bytes sent since start)").has_value(); },
                        kStopLineSeconds))
        << "no stop line within " << kStopLineSeconds << " s of SIGTERM:\n"
        << agent_->Err();
    const double took = static_cast<double>(Instant::Now().Since(asked)) / kSecond;
    for (HangMount* mount : hung) mount->Release();
    std::optional<int> status = agent_->WaitExit(10);
    EXPECT_EQ(status, std::optional<int>(0))
        << (status ? "" : "still running 10 s after the hang was released ") << "(stop line after " << took << " s)\n"
        << agent_->Err();
  }

  TempDir dir_;
  std::vector<std::unique_ptr<LoopDisk>> disks_;
  std::vector<std::unique_ptr<HangMount>> mounts_;
  std::unique_ptr<Agent> agent_;
  std::string top_;
};

// ---- A kept disk over-mounted by a hung file system ---------------------------------

// Two loop-mounted ext4 disks, each over-mounted by hangfs so that statfs of
// their mount points hangs. Each is left out with one line; the one released
// soon answers again and is back in the rollup at 60 s, the other stays out.
// Meanwhile the heartbeats keep time, the mount that hangs throughout holds
// one call at most, and SIGTERM is answered at once though a call still hangs.
TEST_F(HangTest, DiskThatStopsAnsweringIsLeftOutWhileTheScheduleHolds) {
  if (std::string missing = FuseMissing(); !missing.empty()) GTEST_SKIP() << missing;
  if (std::string missing = LoopMissing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string held = dir_.Mkdir("held"), freed = dir_.Mkdir("freed"), backing = dir_.Mkdir("backing");
  for (const std::string& disk : {held, freed}) {
    disks_.push_back(std::make_unique<LoopDisk>(dir_.Path(BaseName(disk)) + ".img", disk));
    if (!disks_.back()->error().empty()) GTEST_SKIP() << "no loop-mounted ext4: " << disks_.back()->error();
  }
  HangMount* hung = Mount(backing, held);
  HangMount* released = Mount(backing, freed);
  ASSERT_TRUE(hung && released);
  hung->Hang();
  released->Hang();

  Receiver receiver("200");
  const double started_at = WallSeconds();
  Agent& agent = Run(Config(receiver.URL()));
  auto left_out = [](const std::string& mount) {
    return "disk " + mount + " did not answer within 2s: left out of the disks until it does\n";
  };
  auto back = [](const std::string& mount) { return "disk " + mount + " answers again\n"; };
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string log = agent.Err();
        return log.find(left_out(held)) != std::string::npos && log.find(left_out(freed)) != std::string::npos;
      },
      20))
      << agent.Err();
  released->Release();
  EXPECT_TRUE(agent.WaitForErr(back(freed), 20)) << agent.Err();

  // The rollup at 60 s and the heartbeats at 0, 30 and 60 s.
  EXPECT_TRUE(
      WaitFor([&] { return Reports(receiver, "rollup").size() >= 1 && Reports(receiver, "heartbeat").size() >= 3; },
              80 - (WallSeconds() - started_at)))
      << agent.Err();
  ExpectHeartbeatsOnSchedule(Reports(receiver, "heartbeat"), started_at, 3);
  nlohmann::json rollups = Reports(receiver, "rollup");
  EXPECT_FALSE(rollups.empty());
  if (!rollups.empty()) {
    EXPECT_THAT(DiskMounts(rollups[0]), Contains(freed)) << rollups[0]["current"]["disks"].dump();
    EXPECT_THAT(DiskMounts(rollups[0]), Not(Contains(held))) << rollups[0]["current"]["disks"].dump();
  }

  const std::string log = agent.Err();
  EXPECT_EQ(Occurrences(log, left_out(held)), 1) << log;
  EXPECT_EQ(Occurrences(log, left_out(freed)), 1) << log;
  EXPECT_EQ(Occurrences(log, back(freed)), 1) << log;
  EXPECT_EQ(Occurrences(log, back(held)), 0) << log;
  // A dozen samples met the hung disk: none of them added a call to the one held.
  EXPECT_LE(hung->Waiting(), 1);

  ExpectStopWhileHung({hung});
}

// ---- A web root on a hung mount -----------------------------------------------------

// The walk of the first tick gets stuck in the hung mount and is given up
// after 30 s; the rollup at 60 s says the web-root scan is incomplete. Once
// the hang is released, the next walk finishes, the state it saves appears,
// and the rollup after it no longer says so. The heartbeats keep time all along.
TEST_F(HangTest, WebRootWalkStuckOnAHungMountIsAbandonedAndTheNextOneFinishes) {
  if (std::string missing = FuseMissing(); !missing.empty()) GTEST_SKIP() << missing;
  dir_.Write("backing/www/index.php", "<?php\n");
  dir_.Write("backing/www/lib/util.php", "<?php\n");
  const std::string site = dir_.Mkdir("site");
  HangMount* mount = Mount(dir_.Path("backing"), site);
  ASSERT_TRUE(mount);
  mount->Hang();

  Receiver receiver("200");
  const std::string state = dir_.Path("state/webroot.json");
  const double started_at = WallSeconds();
  Agent& agent =
      Run(Config(receiver.URL(), "web_roots: [" + site + "/www]\nweb_root_interval: 1m\nrollup_interval: 30s\n"));
  const std::string stuck_prefix = "web-root scan stuck for 30s at " + site, stuck_suffix = ": abandoned, not finished";
  EXPECT_TRUE(WaitFor([&] { return FindLine(agent.Err(), stuck_prefix, stuck_suffix).has_value(); }, 50))
      << agent.Err();
  EXPECT_GE(WallSeconds() - started_at, 30) << "given up before it was stuck for 30 s";

  ASSERT_TRUE(WaitFor([&] { return !Reports(receiver, "rollup").empty(); }, 75 - (WallSeconds() - started_at)))
      << agent.Err();
  std::vector<std::string> skipped = Skipped(Reports(receiver, "rollup")[0]);
  EXPECT_EQ(skipped.empty() ? "" : skipped.back(), "web_root_scan_incomplete") << "skipped: " << Join(skipped);
  EXPECT_FALSE(Exists(state)) << "a walk that never finished saved its state";

  mount->Release();
  // The next walk is due 60 s after the first (65 s); the rollup at 90 s follows it.
  EXPECT_TRUE(
      WaitFor([&] { return Reports(receiver, "rollup").size() >= 2 && Reports(receiver, "heartbeat").size() >= 4; },
              105 - (WallSeconds() - started_at)))
      << agent.Err();
  nlohmann::json rollups = Reports(receiver, "rollup");
  ASSERT_GE(rollups.size(), 2u);
  EXPECT_THAT(Skipped(rollups[1]), Not(Contains("web_root_scan_incomplete"))) << Join(Skipped(rollups[1]));
  EXPECT_TRUE(Exists(state)) << "the walk after the release did not finish";
  ExpectHeartbeatsOnSchedule(Reports(receiver, "heartbeat"), started_at, 4);
  EXPECT_EQ(Occurrences(agent.Err(), stuck_suffix), 1) << agent.Err();

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(10), std::optional<int>(0)) << agent.Err();
}

// A directory below the web root whose name holds a line end, a journal
// level and an escape sequence, on a mount that hangs inside it: the line
// that abandons the walk names it escaped, so the log has exactly the lines
// the agent wrote, each at its own level and with none of the bytes.
TEST_F(HangTest, NameOfTheDirectoryWhereTheWalkHangsCannotForgeALine) {
  if (std::string missing = FuseMissing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string name = "x\n<0>\x1b[31mkestrelmoor-agent: forged\x1b[0m";
  const std::string escaped = "x\\n<0>\\x1b[31mkestrelmoor-agent: forged\\x1b[0m";
  dir_.Write("backing/www/index.php", "<?php\n");
  dir_.Write("backing/www/" + name + "/held.php", "<?php\n");
  const std::string site = dir_.Mkdir("site");
  HangMount* mount = Mount(dir_.Path("backing"), site, "/www/" + name);
  ASSERT_TRUE(mount);
  mount->Hang();

  Receiver receiver("200");
  const std::string journal = dir_.Write("journal", "");
  Run(Config(receiver.URL(), "web_roots: [" + site + "/www]\nweb_root_interval: 1m\n"), journal);
  const std::string stuck =
      "<4>web-root scan stuck for 30s at " + site + "/www/" + escaped + ": abandoned, not finished";
  EXPECT_TRUE(WaitFor([&] { return FindLine(ReadFile(journal).value_or(""), stuck).has_value(); }, 50))
      << ReadFile(journal).value_or("");
  agent_->Signal(SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return FindLine(ReadFile(journal).value_or(""), "<6>stopping (").has_value(); }, 10))
      << ReadFile(journal).value_or("");
  mount->Release();
  EXPECT_EQ(agent_->WaitExit(10), std::optional<int>(0)) << ReadFile(journal).value_or("");

  const std::string log = ReadFile(journal).value_or("");
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_THAT(log, EndsWith("\n"));
  // The start, the stuck walk and the stop, and whatever else the agent may
  // have to say on a busy machine: no line of anyone else's words.
  const std::vector<std::string> lines = Lines(log);
  ASSERT_GE(lines.size(), 3u) << log;
  EXPECT_THAT(lines.front(), StartsWith("<6>kestrelmoor-agent "));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), stuck), 1) << log;
  EXPECT_THAT(lines.back(), StartsWith("<6>stopping ("));
  const std::vector<std::string> own = {
      "<6>kestrelmoor-agent ", "<6>checks skipped with these permissions: ", "<4>sample took ", stuck, "<6>stopping ("};
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::any_of(own.begin(), own.end(), [&](const std::string& start) { return line.starts_with(start); }))
        << "a line of nobody's making: " << line;
  }
  EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), lines.size()) << log;
}

// ---- A FUSE mount below /tmp in the setuid scan's way -------------------------------

// The set-user-ID file of the tree is reachable twice: in the backing
// directory and through the mount. The scan lists the first and never enters
// the mount, whether it answers or hangs, so the dry run finishes at its usual
// pace and calls the scan complete.
TEST_F(HangTest, SetuidScanLeavesAFuseMountBelowTmpAlone) {
  if (std::string missing = FuseMissing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string top = TopOfTmp();
  ASSERT_FALSE(top.empty());
  const std::string backing = top + "/backing", mountpoint = top + "/mnt", suid = backing + "/km-suid";
  ASSERT_EQ(mkdir(backing.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(mountpoint.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(suid, "", 0644).has_value());
  ASSERT_EQ(chmod(suid.c_str(), 04755), 0);
  const std::string uid = std::to_string(geteuid());
  HangMount* mount = Mount(backing, mountpoint);
  ASSERT_TRUE(mount);

  for (bool hung : {false, true}) {
    SCOPED_TRACE(hung ? "hung" : "answering");
    if (hung) mount->Hang();
    Agent& check = Check(dir_.Path("none.yaml"));
    std::optional<int> status = check.WaitExit(60);
    mount->Release();  // lets one that overran finish
    EXPECT_EQ(status, std::optional<int>(0)) << (status ? "" : "still running after 60 s\n") << check.Err();
    // One that overran goes on once released: what it printed still tells where it went.
    if (!status && !check.WaitExit(30)) {
      check.End();
      continue;
    }
    const std::string err = check.Err();
    std::optional<std::vector<std::string>> setuid = SetuidLines(check.Out());
    EXPECT_TRUE(setuid) << check.Out();
    if (setuid) {
      EXPECT_THAT(*setuid, Contains(suid + " 4755 uid=" + uid));
      EXPECT_THAT(*setuid, Not(Contains(StartsWith(mountpoint + "/")))) << "entered the mount";
    }
    std::optional<std::string> running = FindLine(err, "Running as uid ");
    EXPECT_TRUE(running) << err;
    EXPECT_THAT(running.value_or(""), Not(HasSubstr("setuid_scan_incomplete")));
    EXPECT_THAT(err, Not(HasSubstr("scan stuck for")));
  }
}

// ---- The setuid scan's entry budgets ------------------------------------------------

// Files to remove at the end of the scope, whatever happened in between.
struct Planted {
  std::vector<std::string> paths;
  ~Planted() {
    for (const std::string& path : paths) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};

// A /tmp holding more entries than its budget is cut with one line and the
// scan reported incomplete, but the other temporary directories have budgets
// of their own and the program directories are walked first: a set-user-ID
// file in each of them is still found.
TEST(SetuidBudgetTest, FloodedTmpDoesNotHideTheOtherDirectories) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant set-user-ID files in /usr/local/bin";
  const std::string pid = std::to_string(getpid());
  Planted planted;
  const std::vector<std::string> suid = {"/usr/local/bin/km-suid-test-" + pid, "/var/tmp/km-suid-" + pid,
                                         "/dev/shm/km-suid-" + pid};
  const std::string program = ReadFile("/bin/true").value_or("");
  ASSERT_FALSE(program.empty());
  for (const std::string& path : suid) {
    planted.paths.push_back(path);
    ASSERT_TRUE(WriteFile(path, program, 0755).has_value()) << path;
    ASSERT_EQ(chmod(path.c_str(), 04755), 0) << path;
  }
  // First in /tmp by name, and one entry over the budget on its own.
  const std::string flood = "/tmp/0000-km-flood-" + pid;
  planted.paths.push_back(flood);
  ASSERT_EQ(mkdir(flood.c_str(), 0755), 0) << std::strerror(errno);
  for (int i = 0; i <= 200000; i++) {
    const std::string name = flood + "/" + std::to_string(i);
    UniqueFd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_GE(fd.get(), 0) << name << ": " << std::strerror(errno);
  }

  TempDir dir;
  Agent check({"check", "--config", dir.Path("none.yaml")});
  std::optional<int> status = check.WaitExit(120);
  if (!status) check.End();
  ASSERT_EQ(status, std::optional<int>(0)) << (status ? "" : "still running after 120 s\n") << check.Err();

  const std::string err = check.Err();
  std::optional<std::vector<std::string>> setuid = SetuidLines(check.Out());
  ASSERT_TRUE(setuid) << check.Out();
  std::vector<std::string> planted_lines;
  for (const std::string& path : suid) planted_lines.push_back(path + " 4755 uid=0");
  EXPECT_THAT(*setuid, IsSupersetOf(planted_lines));

  const std::string cut = "setuid scan cut at its entry budget, not finished: ";
  EXPECT_EQ(Occurrences(err, cut), 1) << err;
  if (std::optional<std::string> line = FindLine(err, cut)) {
    std::vector<std::string> roots;
    for (std::size_t start = cut.size(); start <= line->size();) {
      std::size_t end = std::min(line->find(',', start), line->size());
      roots.emplace_back(TrimSpace(std::string_view(*line).substr(start, end - start)));
      start = end + 1;
    }
    EXPECT_THAT(roots, Contains("/tmp")) << *line;
    EXPECT_THAT(roots, Not(Contains("/var/tmp"))) << *line;
    EXPECT_THAT(roots, Not(Contains("/dev/shm"))) << *line;
  }
  std::optional<std::string> running = FindLine(err, "Running as uid ");
  ASSERT_TRUE(running) << err;
  EXPECT_THAT(*running, EndsWith("setuid_scan_incomplete"));
}

}  // namespace
}  // namespace agent
