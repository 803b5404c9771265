// Delivery and storage seen from outside: answers that break off after the
// status line, a kept-alive connection the server closes, a spool that can't
// be written, bad entries in the spool and the state directory, the spool's
// size bound, web-root changes across restarts, and crashes at random moments.
// Every test tallies, report by report, what the receiver was sent and how it
// answered, and holds the agent's log to it: the stop line counts exactly the
// reports delivered, and a report is said to be lost, or kept in the spool,
// only when it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fs.h"
#include "gzip.h"
#include "test_support.h"
#include "text.h"

namespace agent {
namespace {

using testing::BackgroundProgram;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::Lines;
using ::testing::Not;
using testing::Occurrences;
using testing::Receiver;
using testing::TempDir;
using testing::WaitFor;

constexpr char kStartLine[] = "kestrelmoor-agent 0.1.0: sampling every ";
constexpr int64_t kNsPerSecond = 1'000'000'000;

// ---- Running the agent --------------------------------------------------------------

std::string WriteConfig(const TempDir& dir, const std::string& url, const std::string& state_dir,
                        const std::string& extra = "") {
  return dir.Write("agent.yaml", "token: test-token_1\nurl: " + url + "\nstate_dir: " + state_dir +
                                     "\nsample_interval: 5s\nheartbeat_interval: 30s\n" + extra);
}

const std::map<std::string, std::optional<std::string>> kCleanEnv = {{"KESTRELMOOR_AGENT_TOKEN", std::nullopt},
                                                                     {"KESTRELMOOR_AGENT_CONFIG", std::nullopt}};

std::vector<std::string> RunArgs(const std::string& config) { return {"run", "--config", config}; }

std::unique_ptr<BackgroundProgram> StartAgent(const std::string& config) {
  return std::make_unique<BackgroundProgram>(AGENT_BINARY, RunArgs(config), kCleanEnv);
}

// The pid of the live process whose command line is AGENT_BINARY with these
// arguments, or -1; a process that has exited (a zombie) has none, and nor
// has one in the midst of its exec, so this is for agents well started.
pid_t PidOf(const std::vector<std::string>& args) {
  std::string want = std::string(AGENT_BINARY) + '\0';
  for (const std::string& arg : args) want += arg + '\0';
  for (const DirEntry& entry : ListDir("/proc").value_or(std::vector<DirEntry>{})) {
    if (entry.name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadFile("/proc/" + entry.name + "/cmdline").value_or("") == want) return std::stoi(entry.name);
  }
  return -1;
}

// Sends the signal and returns the exit status, as BackgroundProgram::Stop does,
// but gives the agent only timeout_s to end: one that hangs is killed and
// counts as a failure instead of hanging the test.
int StopWithin(BackgroundProgram& agent, const std::vector<std::string>& args, int signal, double timeout_s = 10) {
  if (pid_t pid = PidOf(args); pid > 0) {
    kill(pid, signal);
    if (!WaitFor([&] { return PidOf(args) != pid; }, timeout_s)) {
      ADD_FAILURE() << "still running " << timeout_s << " s after signal " << signal << "; killed";
      agent.Stop(SIGKILL);
      return -1;
    }
  }
  return agent.Stop(signal);  // reaps it
}

int Stop(BackgroundProgram& agent, const std::string& config) { return StopWithin(agent, RunArgs(config), SIGTERM); }

// ---- Reading what the receiver saw and what the agent said --------------------------

// Compressed bytes of a request's body, as the agent counts what it sent.
int64_t BodySize(const nlohmann::json& request) {
  return std::stoll(request["headers"]["Content-Length"].get<std::string>());
}

enum class Outcome { kDelivered, kRefused, kRetry };

// What an answer means to the agent: a status received decides, whatever
// happens to the rest of the answer.
Outcome OutcomeOf(const nlohmann::json& status) {
  static const std::map<std::string, Outcome> named = {
      {"cut200", Outcome::kDelivered}, {"stall200", Outcome::kDelivered}, {"bighead", Outcome::kDelivered},
      {"cut400", Outcome::kRefused},   {"stall400", Outcome::kRefused},
  };
  if (status.is_string()) {
    auto it = named.find(status.get<std::string>());
    return it == named.end() ? Outcome::kRetry : it->second;
  }
  const int code = status.get<int>();
  if (code >= 200 && code <= 299) return Outcome::kDelivered;
  if (code == 400 || code == 401 || code == 403 || code == 413) return Outcome::kRefused;
  return Outcome::kRetry;
}

std::string StatusText(const nlohmann::json& status) {
  return status.is_string() ? status.get<std::string>() : std::to_string(status.get<int>());
}

// "2 inventory": the report's seq number and type.
std::string Name(const nlohmann::json& request) {
  nlohmann::json report = Receiver::Report(request);
  if (report.is_discarded() || !report.is_object()) return "unreadable";
  return report.value("seq", nlohmann::json(-1)).dump() + " " + report.value("type", std::string("?"));
}

// The requests of one run against one receiver, report by report.
struct Tally {
  std::string history;  // "1 heartbeat cut200, 2 inventory 200": each POST and its answer
  int64_t delivered = 0;
  int64_t bytes = 0;  // compressed bytes delivered
  int64_t refused = 0;
  std::vector<std::string> resent;  // POSTs of a report already delivered or refused
};

// The tally of requests[from...].
Tally Count(const std::vector<nlohmann::json>& requests, std::size_t from = 0) {
  Tally tally;
  std::set<std::string> settled;
  for (std::size_t i = from; i < requests.size(); i++) {
    const nlohmann::json& request = requests[i];
    const std::string label = Name(request) + " " + StatusText(request["status"]);
    tally.history += (tally.history.empty() ? "" : ", ") + label;
    const std::string& body = request["body"].get_ref<const std::string&>();
    if (settled.contains(body)) tally.resent.push_back(label);
    switch (OutcomeOf(request["status"])) {
      case Outcome::kDelivered:
        tally.delivered++;
        tally.bytes += BodySize(request);
        settled.insert(body);
        break;
      case Outcome::kRefused:
        tally.refused++;
        settled.insert(body);
        break;
      case Outcome::kRetry: break;
    }
  }
  return tally;
}

struct Lost {
  int64_t memory = 0;
  int64_t expired = 0;
  int64_t refused = 0;
};

// The last lines of a run: the count of lost reports when there are any, then the stop line.
std::string Ending(const Tally& tally, const Lost& lost) {
  std::string ending;
  if (int64_t total = lost.memory + lost.expired + lost.refused; total > 0) {
    ending = std::to_string(total) + " reports lost since start (" + std::to_string(lost.memory) +
             " held only in memory, " + std::to_string(lost.expired) + " expired, " + std::to_string(lost.refused) +
             " refused)\n";
  }
  return ending + "stopping (" + std::to_string(tally.delivered) + " messages, " + std::to_string(tally.bytes) +
         " bytes sent since start)\n";
}

// The index of the first line that starts with prefix and ends with suffix, or -1.
int FindLine(const std::string& log, const std::string& prefix, const std::string& suffix = "") {
  std::vector<std::string> lines = Lines(log);
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (lines[i].starts_with(prefix) && lines[i].ends_with(suffix) &&
        lines[i].size() >= prefix.size() + suffix.size()) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The run's log holds the claims that go with its tally: a dropped line per
// refused report, the lost count and the stop line last, and no word of a
// retry when no answer called for one.
void ExpectLogMatches(const std::string& log, const Tally& tally, const Lost& lost, bool retried) {
  EXPECT_THAT(log, EndsWith(Ending(tally, lost)));
  EXPECT_EQ(Occurrences(log, "report dropped: "), tally.refused) << log;
  EXPECT_EQ(Occurrences(log, " reports lost since start ("), lost.memory + lost.expired + lost.refused > 0 ? 1 : 0)
      << log;
  if (!retried) {
    EXPECT_THAT(log, Not(HasSubstr("report not delivered"))) << log;
  }
  EXPECT_TRUE(tally.resent.empty()) << "posted again after a final answer: " << Join(tally.resent) << "\n"
                                    << tally.history;
}

// ---- Files --------------------------------------------------------------------------

int64_t WallNs() { return Instant::Now().wall_ns; }

std::string SpoolName(int64_t ns) { return std::to_string(ns) + ".json.gz"; }

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const DirEntry& entry : ListDir(dir).value_or(std::vector<DirEntry>{})) names.push_back(entry.name);
  return names;
}

// A tmpfs mounted on a directory while in scope. Mounting needs root and
// CAP_SYS_ADMIN; error() tells why it failed.
class Tmpfs {
 public:
  Tmpfs(const std::string& dir, const std::string& options, unsigned long flags = 0) : dir_(dir) {
    if (mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~Tmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// Writes to path until the file system is full.
void FillUp(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  const std::string block(4096, 'f');
  for (int i = 0; i < 1 << 16; i++) {
    if (write(fd.get(), block.data(), block.size()) <= 0) return;
  }
  FAIL() << path << " never filled up";
}

// A report as a spool file holds it, with a marker to recognise it by.
std::string SpooledReport(int seq, const std::string& marker) {
  nlohmann::json report = {
      {"type", "heartbeat"}, {"seq", seq}, {"t", WallNs() / kNsPerSecond}, {"v", "0.1.0"}, {"marker", marker}};
  return Gzip(report.dump()).value();
}

// ---- Answers that break off once the status line is out -----------------------------

// A status line received is the answer: a body that breaks off, stalls or
// carries an outsized header changes nothing, so a 200 is delivered and a
// 400 refused, each with one POST, and the queue goes on.
TEST(DeliveryTest, StatusLineDecidesWhateverFollows) {
  struct Case {
    std::string script;
    std::string history;  // of the start-up heartbeat and inventory
    int64_t refused;
  };
  const std::vector<Case> cases = {
      {"cut400,cut200", "1 heartbeat cut400, 2 inventory cut200", 1},
      {"stall200,200", "1 heartbeat stall200, 2 inventory 200", 0},
      {"stall400,200", "1 heartbeat stall400, 2 inventory 200", 1},
      {"bighead,200", "1 heartbeat bighead, 2 inventory 200", 0},
  };
  struct Run {
    TempDir dir;
    std::unique_ptr<Receiver> receiver;
    std::string config;
    std::unique_ptr<BackgroundProgram> agent;
  };
  // All at once, since a stall holds its agent for the 20 s request timeout.
  std::vector<std::unique_ptr<Run>> runs;
  for (const Case& c : cases) {
    auto run = std::make_unique<Run>();
    run->receiver = std::make_unique<Receiver>(c.script);
    run->config = WriteConfig(run->dir, run->receiver->URL(), run->dir.Path("state"));
    run->agent = StartAgent(run->config);
    runs.push_back(std::move(run));
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& run : runs) {
          if (run->receiver->Requests().size() < 2) return false;
        }
        return true;
      },
      35));
  // A resend would come with the retry 5 s after a failed attempt.
  sleep(6);
  for (std::size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].script);
    Run& run = *runs[i];
    EXPECT_EQ(Stop(*run.agent, run.config), 0);
    const std::string log = run.agent->Err();
    Tally tally = Count(run.receiver->Requests());
    EXPECT_THAT(tally.history, ::testing::StartsWith(cases[i].history));  // events of the host's own may follow
    EXPECT_EQ(tally.refused, cases[i].refused);
    ExpectLogMatches(log, tally, Lost{.refused = cases[i].refused}, false);
    if (cases[i].refused > 0) {
      EXPECT_THAT(log, HasSubstr("report dropped: report refused (HTTP 400)\n"));
    }
    EXPECT_TRUE(Entries(run.dir.Path("state/spool")).empty());
  }
}

// ---- A kept-alive connection closed without an answer -------------------------------

// The inventory goes out on the connection the heartbeat used, and the server
// closes it unanswered. That is one failed attempt: no second POST at once,
// the next one with the retry pacing.
TEST(DeliveryTest, ConnectionClosedUnansweredIsOneFailedAttempt) {
  TempDir dir;
  Receiver receiver("200,reset,200");
  std::string config = WriteConfig(dir, receiver.URL(), dir.Path("state"));
  auto agent = StartAgent(config);
  ASSERT_TRUE(receiver.WaitForRequests(3, 15)) << agent->Err();
  usleep(500'000);
  ASSERT_EQ(Stop(*agent, config), 0);
  auto requests = receiver.Requests();
  Tally tally = Count(requests);
  EXPECT_THAT(tally.history, ::testing::StartsWith("1 heartbeat 200, 2 inventory reset, 2 inventory 200"));
  const double gap = requests[2]["at"].get<double>() - requests[1]["at"].get<double>();
  EXPECT_GE(gap, 4.0) << "the inventory was posted again after " << gap << " s";
  ExpectLogMatches(agent->Err(), tally, Lost{}, false);
}

// ---- A spool that cannot be written -------------------------------------------------

class DeliveryStorageTest : public ::testing::Test {
 protected:
  std::string State() const { return dir_.Path("state"); }
  std::string Spool() const { return dir_.Path("state/spool"); }

  TempDir dir_;
};

// With the spool on a full file system the reports live in memory only: the
// log says so, never that they are kept in the spool, and a stop counts them
// lost. Once there is room again they move to the spool at the next report and
// are delivered.
TEST_F(DeliveryStorageTest, FullSpoolHoldsReportsInMemoryAndSaysSo) {
  dir_.Mkdir("state");
  Tmpfs fs(State(), "size=64k,mode=0700");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root and CAP_SYS_ADMIN): " << fs.error();
  dir_.Mkdir("state/spool", 0700);
  const std::string filler = dir_.Path("state/filler");
  ASSERT_NO_FATAL_FAILURE(FillUp(filler));

  {
    Receiver down("503");
    std::string config = WriteConfig(dir_, down.URL(), State());
    auto agent = StartAgent(config);
    ASSERT_TRUE(agent->WaitForErr("report held in memory only (", 10)) << agent->Err();
    ASSERT_TRUE(down.WaitForRequests(1));
    usleep(300'000);
    ASSERT_EQ(Stop(*agent, config), 0);
    const std::string log = agent->Err();
    Tally tally = Count(down.Requests());
    EXPECT_EQ(tally.history, "1 heartbeat 503");
    // Heartbeat and inventory were both queued, neither in the spool.
    ExpectLogMatches(log, tally, Lost{.memory = 2}, false);
    EXPECT_EQ(Occurrences(log, "report held in memory only ("), 1) << log;  // when writing starts failing
    EXPECT_THAT(log, Not(HasSubstr("kept in the spool")));
    EXPECT_THAT(Entries(Spool()), ::testing::IsEmpty());
  }

  // Three failed attempts, then the server takes everything.
  Receiver receiver("503,503,503,200");
  std::string config = WriteConfig(dir_, receiver.URL(), State());
  auto agent = StartAgent(config);
  ASSERT_TRUE(agent->WaitForErr("report not delivered, ", 35)) << agent->Err();
  // Room again: the next report, the heartbeat at 30 s, takes the others along.
  ASSERT_TRUE(Remove(filler).has_value());
  ASSERT_TRUE(agent->WaitForErr("reports held in memory now kept in the spool", 15)) << agent->Err();
  // The seq number of the heartbeat at 30 s, once it is delivered.
  auto later_heartbeat = [&]() -> int {
    for (const nlohmann::json& request : receiver.Requests()) {
      nlohmann::json report = Receiver::Report(request);
      if (report["type"] == "heartbeat" && report["seq"] != 1 && OutcomeOf(request["status"]) == Outcome::kDelivered) {
        return report["seq"].get<int>();
      }
    }
    return 0;
  };
  ASSERT_TRUE(WaitFor([&] { return later_heartbeat() > 0 && Entries(Spool()).empty(); }, 15))
      << agent->Err() << Count(receiver.Requests()).history;
  ASSERT_EQ(Stop(*agent, config), 0);
  const std::string log = agent->Err();
  Tally tally = Count(receiver.Requests());
  EXPECT_THAT(
      tally.history,
      ::testing::StartsWith("1 heartbeat 503, 1 heartbeat 503, 1 heartbeat 503, 1 heartbeat 200, 2 inventory 200"));
  ExpectLogMatches(log, tally, Lost{}, true);
  EXPECT_THAT(log, Not(HasSubstr("kept in the spool (")));
  // Everything before that heartbeat (the start-up reports, and an event of
  // the first tick where this host raises one) was held in memory until then.
  const int held = later_heartbeat() - 1;
  const int line = FindLine(log, "report not delivered, held in memory only (" + std::to_string(held) + " queued): ");
  EXPECT_GE(line, 0) << log;
  if (line >= 0) {
    EXPECT_THAT(Lines(log)[line], HasSubstr("HTTP 503"));
  }
  EXPECT_GE(FindLine(log, std::to_string(held) + " reports held in memory now kept in the spool"), 0) << log;
}

// ---- A state directory that cannot be written ---------------------------------------

struct UnwritableState {
  std::string name;
  bool tmpfs;  // a read-only tmpfs; otherwise state_dir names a regular file
};

void PrintTo(const UnwritableState& state, std::ostream* os) { *os << state.name; }

class UnwritableStateTest : public DeliveryStorageTest, public ::testing::WithParamInterface<UnwritableState> {};

// Both directories are named at start, with what follows from them; nothing
// is saved, so each start is a new installation to the server, as warned.
TEST_P(UnwritableStateTest, WarnsAtStartAndEveryRunInstalls) {
  std::unique_ptr<Tmpfs> fs;
  std::string state = State();
  if (GetParam().tmpfs) {
    dir_.Mkdir("state");
    fs = std::make_unique<Tmpfs>(state, "size=64k", MS_RDONLY);
    if (!fs->mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root and CAP_SYS_ADMIN): " << fs->error();
  } else {
    dir_.Write("state", "a file, not a directory\n");
  }
  Receiver receiver("200");
  std::string config = WriteConfig(dir_, receiver.URL(), state);
  for (int run = 1; run <= 2; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::size_t before = receiver.Requests().size();
    auto agent = StartAgent(config);
    ASSERT_TRUE(receiver.WaitForRequests(before + 2)) << agent->Err();
    usleep(500'000);
    ASSERT_EQ(Stop(*agent, config), 0);
    const std::string log = agent->Err();
    Tally tally = Count(receiver.Requests(), before);
    EXPECT_EQ(tally.history, "1 heartbeat 200, 2 inventory 200");
    EXPECT_EQ(Receiver::Report(receiver.Requests()[before + 1])["reason"], "install");
    ExpectLogMatches(log, tally, Lost{}, false);

    EXPECT_EQ(FindLine(log, kStartLine), 0) << log;
    int state_line = FindLine(log, "state directory " + state + " cannot be written (",
                              "): the inventory and web-root state will not be saved, so every restart will look "
                              "like a new installation to the server");
    int spool_line = FindLine(log, "spool directory " + state + "/spool cannot be written (",
                              "): reports will be held in memory only and lost at a stop");
    EXPECT_GT(state_line, 0) << log;
    EXPECT_GT(spool_line, 0) << log;
    EXPECT_THAT(log, Not(HasSubstr("kept in the spool")));
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, UnwritableStateTest,
                         ::testing::Values(UnwritableState{"RegularFile", false},
                                           UnwritableState{"ReadOnlyTmpfs", true}),
                         [](const auto& info) { return info.param.name; });

// ---- What does not belong in the spool or the state directory -----------------------

// Named pipes, a link to a device, a directory, an oversized file, names far
// ahead or long past: start-up neither hangs nor sends any of them, removes
// them with a line for each that is no report, counts the stale reports as
// expired, and delivers the good one among them.
TEST_F(DeliveryStorageTest, BadSpoolAndStateEntriesAreRemovedWithoutHanging) {
  const int64_t now = WallNs();
  const std::string spool = dir_.Mkdir("state/spool", 0700);
  auto at = [&](int64_t offset_s) { return JoinPath(spool, SpoolName(now + offset_s * kNsPerSecond)); };
  const std::string pipe = at(-10), device = at(-9), directory = at(-8), big = at(-7), good = at(-6);
  const std::string future = at(2 * 86400), old = at(-2 * 3600);
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", device.c_str()), 0);
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(big, std::string(17 << 20, 'x'), 0600).has_value());
  ASSERT_TRUE(WriteFile(good, SpooledReport(7, "good"), 0600).has_value());
  ASSERT_TRUE(WriteFile(future, SpooledReport(8, "future"), 0600).has_value());
  ASSERT_TRUE(WriteFile(old, SpooledReport(9, "old"), 0600).has_value());
  const std::string inventory = dir_.Path("state/inventory.json"), webroot = dir_.Path("state/webroot.json");
  ASSERT_EQ(mkfifo(inventory.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(webroot.c_str(), 0600), 0);
  dir_.Write("www/index.php", "<?php\n");

  Receiver receiver("200");
  receiver.SkipReportCheck();  // the planted reports are markers, not reports of the agent
  std::string config = WriteConfig(dir_, receiver.URL(), State(), "web_roots: [" + dir_.Path("www") + "]\n");
  auto agent = StartAgent(config);
  ASSERT_TRUE(agent->WaitForErr(kStartLine, 5)) << "start-up hangs: " << agent->Err();
  ASSERT_TRUE(receiver.WaitForRequests(3)) << agent->Err();
  usleep(500'000);  // before the first tick, which would walk the web root
  ASSERT_EQ(Stop(*agent, config), 0);

  const std::string log = agent->Err();
  Tally tally = Count(receiver.Requests());
  EXPECT_EQ(tally.history, "7 heartbeat 200, 1 heartbeat 200, 2 inventory 200");
  EXPECT_EQ(Receiver::Report(receiver.Requests()[0])["marker"], "good");
  EXPECT_EQ(Receiver::Report(receiver.Requests()[2])["reason"], "install");  // the pipe was no inventory state
  ExpectLogMatches(log, tally, Lost{.expired = 2}, false);
  for (const std::string& path : {pipe, device, directory}) {
    EXPECT_EQ(Occurrences(log, "spool entry " + path + " is not a regular file: removed\n"), 1) << log;
  }
  EXPECT_EQ(Occurrences(log, "spool entry " + big + " is larger than 16 MiB: removed\n"), 1) << log;
  for (const std::string& path : {inventory, webroot}) {
    EXPECT_EQ(Occurrences(log, "state file " + path + " is not a regular file: removed\n"), 1) << log;
  }

  for (const std::string& path : {pipe, device, directory, big, good, future, old}) {
    EXPECT_FALSE(Exists(path)) << path;
  }
  EXPECT_THAT(Entries(spool), ::testing::IsEmpty());
  struct stat st;
  ASSERT_EQ(lstat("/dev/zero", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  for (const std::string& path : {inventory, webroot}) {
    EXPECT_TRUE(lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) << path << " is still no regular file";
  }
}

// ---- A configuration that is a named pipe -------------------------------------------

// The service refuses to start; the dry run says so and goes on with the
// defaults, as it does for any broken configuration.
TEST_F(DeliveryStorageTest, ConfigurationThatIsANamedPipeNeverWaits) {
  const std::string config = dir_.Path("agent.yaml");
  ASSERT_EQ(mkfifo(config.c_str(), 0600), 0);
  const std::string refused = "config: open " + config + ": not a regular file";
  struct Case {
    const char* command;
    int status;
    std::string line;
  } cases[] = {
      {"run", 1, refused + "\n"},
      {"check", 0, refused + " (continuing with defaults; nothing is sent by `check` anyway)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Killed after 20 s, should it wait for a writer; the dry run itself takes a few seconds.
    const Instant start = Instant::Now();
    testing::ProgramResult result = testing::RunProgram(
        "/usr/bin/timeout", {"-s", "KILL", "20", AGENT_BINARY, c.command, "--config", config}, kCleanEnv);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_LT(Instant::Now().Since(start), 15 * kSecond);
    EXPECT_THAT(result.err, ::testing::StartsWith(c.line));
  }
}

// ---- The spool's size bound ---------------------------------------------------------

// Over spool_max_bytes the oldest reports go first, with a line, and count as
// expired; what is left fits the bound.
TEST_F(DeliveryStorageTest, SpoolOverTheBoundDropsTheOldest) {
  Receiver down("503");
  std::string config = WriteConfig(dir_, down.URL(), State());
  int64_t heartbeat = 0, inventory = 0;
  std::set<std::string> first_run;  // spool names; two runs in one second may make equal bodies
  {
    auto agent = StartAgent(config);
    ASSERT_TRUE(WaitFor([&] { return Entries(Spool()).size() == 2; }, 10)) << agent->Err();
    ASSERT_EQ(Stop(*agent, config), 0);
    std::vector<std::string> files = Entries(Spool());
    ASSERT_EQ(files.size(), 2u);
    first_run.insert(files.begin(), files.end());
    heartbeat = static_cast<int64_t>(ReadFile(JoinPath(Spool(), files[0])).value().size());
    inventory = static_cast<int64_t>(ReadFile(JoinPath(Spool(), files[1])).value().size());
  }
  // The second run spools another heartbeat and inventory: the first run's two
  // and the new heartbeat fit, all four don't; the newest two do, and so do
  // they with the first heartbeat, which is being delivered.
  ASSERT_GT(inventory, heartbeat + 40) << "the arithmetic below needs an inventory well larger than a heartbeat";
  const int64_t bound = (heartbeat + inventory) * 3 / 2;
  unlink(dir_.Path("state/inventory.json").c_str());  // so that the second run installs again
  config = WriteConfig(dir_, down.URL(), State(), "spool_max_bytes: " + std::to_string(bound) + "\n");
  const std::size_t before = down.Requests().size();
  auto agent = StartAgent(config);
  ASSERT_TRUE(agent->WaitForErr("spool over spool_max_bytes (", 10)) << agent->Err();
  usleep(300'000);
  ASSERT_EQ(Stop(*agent, config), 0);
  const std::string log = agent->Err();
  const int line = FindLine(log, "spool over spool_max_bytes (", " oldest reports");
  ASSERT_GE(line, 0) << log;
  int dropped = 0;
  const std::string text = Lines(log)[line];
  const std::size_t count_at = text.find("): dropped the ");
  ASSERT_NE(count_at, std::string::npos) << text;
  ASSERT_EQ(std::sscanf(text.c_str() + count_at, "): dropped the %d oldest", &dropped), 1) << text;
  Tally tally = Count(down.Requests(), before);
  ExpectLogMatches(log, tally, Lost{.expired = dropped}, false);

  // The dropped ones are of the first run; both of the second run stay. (Which
  // of the first run's goes first may depend on the one being delivered.)
  int64_t total = 0;
  int kept_first = 0, kept_second = 0;
  for (const std::string& name : Entries(Spool())) {
    total += static_cast<int64_t>(ReadFile(JoinPath(Spool(), name)).value().size());
    (first_run.contains(name) ? kept_first : kept_second)++;
  }
  EXPECT_EQ(kept_second, 2);
  EXPECT_EQ(dropped, 2 - kept_first);
  EXPECT_LE(total, bound);
}

// ---- Web-root changes across restarts -----------------------------------------------

// A file added while the agent is stopped is found by the walk on the first
// tick. Stopping right after that walk, before the next tick's event report
// could carry the change, must not lose it: a later run reports it, however
// many such restarts come in between.
TEST_F(DeliveryStorageTest, WebRootChangeFoundJustBeforeAStopIsReportedLater) {
  const std::string www = dir_.Mkdir("www");
  dir_.Write("www/index.php", "<?php\n");
  Receiver receiver("200");
  // Where the host raises an event on the first tick, the gap keeps the next
  // event report from going out before the third tick.
  std::string config = WriteConfig(dir_, receiver.URL(), State(),
                                   "web_roots: [" + www + "]\nweb_root_interval: 1m\nevent_min_gap: 10s\n");
  // Stops a run once nothing is in flight and checks its log against the
  // requests it made.
  auto run_checked = [&](BackgroundProgram& agent, std::size_t before) {
    EXPECT_TRUE(WaitFor([&] { return Entries(Spool()).empty(); }, 5));
    usleep(300'000);
    EXPECT_EQ(Stop(agent, config), 0);
    Tally tally = Count(receiver.Requests(), before);
    ExpectLogMatches(agent.Err(), tally, Lost{}, false);
  };

  {
    auto agent = StartAgent(config);
    ASSERT_TRUE(WaitFor([&] { return Exists(dir_.Path("state/webroot.json")); }, 15)) << agent->Err();
    run_checked(*agent, 0);
  }
  std::vector<std::string> added;
  for (int restart = 1; restart <= 2; restart++) {
    added.push_back(dir_.Write("www/added-" + std::to_string(restart) + ".php", "<?php\n"));
    const std::size_t before = receiver.Requests().size();
    auto agent = StartAgent(config);
    ASSERT_TRUE(agent->WaitForErr(kStartLine, 5)) << agent->Err();
    usleep(7'500'000);  // past the walk of the first tick (5 s), before the second tick
    run_checked(*agent, before);
  }

  auto reported = [&](const std::string& path) {
    for (const nlohmann::json& request : receiver.Requests()) {
      nlohmann::json report = Receiver::Report(request);
      if (report["type"] != "event" || !report.contains("web") || !report["web"]["added"].is_array()) continue;
      for (const nlohmann::json& item : report["web"]["added"]) {
        if (item == path) return true;
      }
    }
    return false;
  };
  const std::size_t before = receiver.Requests().size();
  auto agent = StartAgent(config);
  EXPECT_TRUE(WaitFor([&] { return reported(added[0]) && reported(added[1]); }, 25))
      << "reported " << added[0] << ": " << reported(added[0]) << ", " << added[1] << ": " << reported(added[1]) << "\n"
      << Count(receiver.Requests()).history << "\n"
      << agent->Err();
  run_checked(*agent, before);
}

// ---- Crashes at random moments ------------------------------------------------------

// Killed at random moments against a server that fails half the time, then
// run once more against one that takes everything: every report that was ever
// posted or spooled is delivered, each run's reports number 1..k without a
// gap, and no post carried a broken body.
TEST_F(DeliveryStorageTest, CrashesAtRandomMomentsLoseNothingSpooled) {
  std::mt19937 random(20240611);
  std::uniform_real_distribution<double> delay_s(0.2, 3.0);
  Receiver flapping("flap");

  // The reports first seen in each run: posted during it or left in the spool
  // by it. A report can only be first seen in the run that made it.
  std::set<std::string> seen;
  std::vector<std::vector<nlohmann::json>> runs;
  auto collect = [&](const std::vector<nlohmann::json>& requests, std::size_t from) {
    std::vector<nlohmann::json> fresh;
    for (std::size_t i = from; i < requests.size(); i++) {
      if (requests[i].value("body_short", false)) continue;  // cut off by the kill
      const std::string& body = requests[i]["body"].get_ref<const std::string&>();
      EXPECT_TRUE(requests[i].value("body_gzip_ok", true)) << "a broken body was posted: " << requests[i].dump();
      if (seen.insert(body).second) fresh.push_back(nlohmann::json::parse(body, nullptr, false));
    }
    for (const std::string& name : Entries(Spool())) {
      std::optional<std::string> report = testing::Gunzip(ReadFile(JoinPath(Spool(), name)).value_or(""));
      if (!report) continue;  // torn by the kill: it never was a whole report
      if (seen.insert(*report).second) fresh.push_back(nlohmann::json::parse(*report, nullptr, false));
    }
    return fresh;
  };

  std::string config = WriteConfig(dir_, flapping.URL(), State());
  constexpr int kCrashes = 50;
  std::size_t posted = 0;
  for (int crash = 0; crash < kCrashes; crash++) {
    BackgroundProgram agent(AGENT_BINARY, RunArgs(config), kCleanEnv);
    usleep(static_cast<useconds_t>(delay_s(random) * 1e6));
    agent.Stop(SIGKILL);
    // A POST the receiver was still reading is logged once it is read whole.
    usleep(100'000);
    std::vector<nlohmann::json> requests = flapping.Requests();
    runs.push_back(collect(requests, posted));
    posted = requests.size();
    // The next run starts in a later second, so that its reports differ from
    // this one's by their "t" and equal bodies are always the same report.
    usleep(static_cast<useconds_t>((kNsPerSecond - WallNs() % kNsPerSecond) / 1000 + 10'000));
  }

  Receiver up("200");
  config = WriteConfig(dir_, up.URL(), State());
  auto agent = StartAgent(config);
  auto delivered_all = [&] {
    std::set<std::string> delivered;
    for (const Receiver* receiver : {&flapping, &up}) {
      for (const nlohmann::json& request : receiver->Requests()) {
        if (OutcomeOf(request["status"]) == Outcome::kDelivered) delivered.insert(request["body"].get<std::string>());
      }
    }
    for (const std::string& body : seen) {
      if (!delivered.contains(body)) return false;
    }
    return up.Requests().size() >= 1 && Entries(Spool()).empty();
  };
  EXPECT_TRUE(WaitFor(delivered_all, 60)) << agent->Err() << "\nspool: " << Join(Entries(Spool()));
  usleep(300'000);
  ASSERT_EQ(Stop(*agent, config), 0);
  std::vector<nlohmann::json> requests = up.Requests();
  Tally tally = Count(requests);
  ExpectLogMatches(agent->Err(), tally, Lost{}, false);
  EXPECT_TRUE(delivered_all()) << Count(requests).history;

  // Each run, the last included, numbered what it made from 1 without a gap.
  runs.push_back(collect(requests, 0));
  for (std::size_t run = 0; run < runs.size(); run++) {
    std::vector<int> seqs;
    for (const nlohmann::json& report : runs[run]) {
      ASSERT_TRUE(report.is_object()) << "run " << run << ": a report that is no JSON object";
      seqs.push_back(report["seq"].get<int>());
    }
    std::sort(seqs.begin(), seqs.end());
    for (std::size_t i = 0; i < seqs.size(); i++) {
      EXPECT_EQ(seqs[i], static_cast<int>(i) + 1) << "run " << run << " of " << runs.size();
    }
  }
  // The first install inventory that any run made reached the server: the
  // state file never claims one that was not spooled.
  bool installed = false;
  for (const auto& run : runs) {
    for (const nlohmann::json& report : run) installed = installed || report.value("reason", "") == "install";
  }
  EXPECT_TRUE(installed);
}

}  // namespace
}  // namespace agent
