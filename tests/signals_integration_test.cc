// Suspicious processes on the real host: a copy of sleep named like a miner in
// a temporary directory, a program whose executable was deleted outside the
// places where package managers replace files, and a shell run from a
// temporary directory with secrets among its arguments.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fs.h"
#include "test_support.h"

namespace agent {
namespace {

using testing::BackgroundProgram;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using testing::Receiver;
using testing::TempDir;
using testing::WaitFor;

// Starts a copy of /bin/sleep at path.
std::unique_ptr<BackgroundProgram> StartCopyOfSleep(const std::string& path) {
  Result<std::string> sleep_binary = ReadFile("/bin/sleep");
  EXPECT_TRUE(sleep_binary.has_value());
  EXPECT_TRUE(WriteFile(path, sleep_binary.value_or(""), 0755).has_value());
  return std::make_unique<BackgroundProgram>(path, std::vector<std::string>{"600"});
}

// Whether a process with this short name runs.
bool ProcessRuns(const std::string& name) {
  for (const DirEntry& entry : ListDir("/proc").value_or(std::vector<DirEntry>{})) {
    if (ReadFile("/proc/" + entry.name + "/comm").value_or("") == name + "\n") return true;
  }
  return false;
}

class SuspiciousProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The miner lies in a temporary directory; the deleted program beside the
    // tests, which is no place a package manager owns.
    const std::string tmp = RealPath(tmp_.Path("")).value_or("");
    miner_ = StartCopyOfSleep(tmp + "/xmrig");
    std::string pattern = RealPath(".").value_or(".") + "/deleted-exe-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    lost_dir_ = pattern;
    const std::string lost = lost_dir_ + "/lost-daemon";
    lost_ = StartCopyOfSleep(lost);
    ASSERT_TRUE(WaitFor([&] { return ProcessRuns("lost-daemon"); }, 10));
    ASSERT_TRUE(WaitFor([&] { return ProcessRuns("xmrig"); }, 10));
    ASSERT_TRUE(Remove(lost).has_value());

    keys_ = {"miner:xmrig:" + tmp + "/xmrig", "tmp_exe:" + tmp + "/xmrig", "deleted_exe:" + lost};
  }
  void TearDown() override {
    miner_.reset();
    lost_.reset();
    rmdir(lost_dir_.c_str());
  }

  TempDir tmp_;
  TempDir state_;
  std::string lost_dir_;
  std::unique_ptr<BackgroundProgram> miner_, lost_;
  std::vector<std::string> keys_;
};

// The keys of an event report's events, each as often as it occurs.
std::multiset<std::string> EventKeys(const nlohmann::json& report) {
  std::multiset<std::string> keys;
  for (const nlohmann::json& event : report["events"]) keys.insert(event["key"].get<std::string>());
  return keys;
}

// Runs check with the configuration (a missing file means the defaults) and
// gives its event report, the last of the four it prints.
void CheckEventReport(const std::string& config, nlohmann::json& event) {
  testing::ProgramResult result =
      testing::RunProgram(AGENT_BINARY, {"check", "--config", config}, {{"KESTRELMOOR_AGENT_CONFIG", std::nullopt}});
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::string> docs = testing::JsonDocuments(result.out);
  ASSERT_EQ(docs.size(), 4u) << result.out;
  event = nlohmann::json::parse(docs[3]);
  ASSERT_EQ(event["type"], "event");
}

TEST_F(SuspiciousProcessesTest, CheckShowsTheirEvents) {
  nlohmann::json event;
  ASSERT_NO_FATAL_FAILURE(CheckEventReport(state_.Path("none.yaml"), event));
  std::multiset<std::string> keys = EventKeys(event);
  EXPECT_THAT(keys, IsSupersetOf(keys_));
  for (const nlohmann::json& e : event["events"]) {
    if (e["key"] == keys_[0]) {
      EXPECT_EQ(e["kind"], "miner");
      EXPECT_EQ(e["detail"]["match"], "name:xmrig");
      EXPECT_EQ(e["detail"]["process"]["name"], "xmrig");
    } else if (e["key"] == keys_[1]) {
      EXPECT_EQ(e["kind"], "tmp_exe");
      EXPECT_EQ(e["detail"]["source"], "exe");
    } else if (e["key"] == keys_[2]) {
      EXPECT_EQ(e["kind"], "deleted_exe");
      EXPECT_EQ(e["detail"]["source"], "exe");
    }
  }
}

TEST_F(SuspiciousProcessesTest, ServiceReportsThemOnceAndKeepsThemActive) {
  Receiver receiver("200");
  std::string config =
      state_.Write("agent.yaml", "token: t\nurl: " + receiver.URL() + "\nstate_dir: " + state_.Path("state") +
                                     "\nsample_interval: 5s\nheartbeat_interval: 30s\n");
  BackgroundProgram agent(AGENT_BINARY, {"run", "--config", config}, {{"KESTRELMOOR_AGENT_TOKEN", std::nullopt}});

  // The heartbeat at start, the inventory, the event report of the first tick,
  // and the next heartbeat a heartbeat interval later.
  auto heartbeats = [&] {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& request : receiver.Requests()) {
      nlohmann::json report = Receiver::Report(request);
      if (report["type"] == "heartbeat") found.push_back(report);
    }
    return found;
  };
  ASSERT_TRUE(WaitFor([&] { return heartbeats().size() >= 2; }, 60)) << agent.Err();
  EXPECT_EQ(agent.Stop(SIGTERM), 0);

  std::multiset<std::string> reported;
  for (const nlohmann::json& request : receiver.Requests()) {
    nlohmann::json report = Receiver::Report(request);
    if (report["type"] == "event") {
      std::multiset<std::string> keys = EventKeys(report);
      reported.insert(keys.begin(), keys.end());
    }
  }
  for (const std::string& key : keys_) EXPECT_EQ(reported.count(key), 1u) << key;
  EXPECT_THAT(heartbeats().back()["active"].get<std::vector<std::string>>(), IsSupersetOf(keys_));
}

// Disguises on the real host: a miner under its release file name, a program
// started as a kernel thread, and in a deploy directory outside the temporary
// ones a binary replaced in place next to one deleted outright.
class DisguisesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/srv/kestrelmoor-deploy-XXXXXX";
    if (getuid() != 0 || mkdtemp(pattern.data()) == nullptr) {
      GTEST_SKIP() << "needs root to make a deploy directory below /srv";
    }
    deploy_ = pattern;
    miner_ = RealPath(tmp_.Path("")).value_or("") + "/xmrig-6.21.0-linux-static-x64";
    miner_run_ = StartCopyOfSleep(miner_);
    masquerade_ = std::make_unique<BackgroundProgram>(
        "/bin/bash", std::vector<std::string>{"-c", "exec -a '[kworker/0:2]' /bin/sleep 600"});
    replaced_run_ = StartCopyOfSleep(deploy_ + "/app-server");
    gone_run_ = StartCopyOfSleep(deploy_ + "/old-worker");
    ASSERT_TRUE(WaitFor(
        [] { return ProcessRuns("xmrig-6.21.0-li") && ProcessRuns("app-server") && ProcessRuns("old-worker"); }, 10));
    // A deploy comes later than the start, which the agent knows to the second.
    sleep(2);
    Result<std::string> build = ReadFile("/bin/sleep");
    ASSERT_TRUE(build.has_value());
    ASSERT_TRUE(Remove(deploy_ + "/app-server").has_value());
    ASSERT_TRUE(WriteFile(deploy_ + "/app-server", *build, 0755).has_value());
    ASSERT_TRUE(Remove(deploy_ + "/old-worker").has_value());
  }
  void TearDown() override {
    miner_run_.reset();
    masquerade_.reset();
    replaced_run_.reset();
    gone_run_.reset();
    if (!deploy_.empty()) {
      Remove(deploy_ + "/app-server");
      rmdir(deploy_.c_str());
    }
  }

  TempDir tmp_;
  TempDir state_;
  std::string deploy_, miner_;
  std::unique_ptr<BackgroundProgram> miner_run_, masquerade_, replaced_run_, gone_run_;
};

TEST_F(DisguisesTest, CheckShowsExactlyTheirEvents) {
  nlohmann::json event;
  ASSERT_NO_FATAL_FAILURE(CheckEventReport(state_.Path("none.yaml"), event));

  const std::string masquerade = "masquerade:sleep:/usr/bin/sleep";
  std::map<std::string, std::string> ours;  // key to kind, for the test's processes only
  for (const nlohmann::json& e : event["events"]) {
    std::string key = e["key"];
    if (key.find(miner_) == std::string::npos && key.find(deploy_) == std::string::npos && key != masquerade) continue;
    ours[key] = e["kind"];
    if (key == masquerade) {
      EXPECT_EQ(e["detail"]["match"], "name:kworker/0:2");
    } else if (e["kind"] == "miner") {
      EXPECT_EQ(e["detail"]["match"], "name:xmrig");
    }
  }
  EXPECT_EQ(ours, (std::map<std::string, std::string>{
                      {"miner:xmrig-6.21.0-li:" + miner_, "miner"},
                      {"tmp_exe:" + miner_, "tmp_exe"},
                      {masquerade, "masquerade"},
                      {"deleted_exe:" + deploy_ + "/old-worker", "deleted_exe"},
                  }));
}

// A PID namespace, as in a container or a rented virtual server: process 1 is
// a shell, process 2 its child, and process 2's child a miner started from a
// temporary directory. The agent's check, run in the same namespace, sees the
// namespace's /proc, where no kernel thread is listed at all.
class PIDNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kUnshare, X_OK) != 0) GTEST_SKIP() << kUnshare << " is missing";
    testing::ProgramResult probe = testing::RunProgram(kUnshare, {"--pid", "--fork", "--mount-proc", "/bin/true"});
    if (probe.status != 0) GTEST_SKIP() << "cannot make a PID namespace (needs root): " << probe.err;
    miner_ = RealPath(tmp_.Path("")).value_or("") + "/xmrig";
    Result<std::string> sleep_binary = ReadFile("/bin/sleep");
    ASSERT_TRUE(sleep_binary.has_value());
    ASSERT_TRUE(WriteFile(miner_, *sleep_binary, 0755).has_value());
  }

  static constexpr char kUnshare[] = "/usr/bin/unshare";
  TempDir tmp_;
  TempDir state_;
  std::string miner_;
};

TEST_F(PIDNamespaceTest, CheckReportsTheNamespacesProcessesAndNothingForItsFirst) {
  // Process 1 starts process 2 before anything else, so that it gets pid 2,
  // waits for the miner to run under its name as process 2's child, names
  // its pid, and runs the check, whose /proc is the namespace's.
  const std::string script =
      "/bin/sh -c '\"$0\" 600 & wait' \"$1\" &\n"
      "found() {\n"
      "  for f in /proc/[0-9]*/stat; do\n"
      "    { read -r pid comm _ ppid _ <\"$f\"; } 2>/dev/null || continue\n"
      "    [ \"$comm\" = '(xmrig)' ] && [ \"$ppid\" = 2 ] && { miner=$pid; return 0; }\n"
      "  done\n"
      "  return 1\n"
      "}\n"
      "i=0\n"
      "until found; do\n"
      "  i=$((i + 1)); [ $i -le 500 ] || { echo 'the miner did not start' >&2; exit 90; }\n"
      "  sleep 0.02\n"
      "done\n"
      "echo \"miner $miner\" >&2\n"
      "\"$2\" check --config \"$3\"\n";
  testing::ProgramResult result = testing::RunProgram(kUnshare,
                                                      {"--pid", "--fork", "--mount-proc", "/bin/sh", "-c", script,
                                                       "pid1", miner_, AGENT_BINARY, state_.Path("none.yaml")},
                                                      {{"KESTRELMOOR_AGENT_CONFIG", std::nullopt}});
  ASSERT_EQ(result.status, 0) << result.err;
  std::size_t at = result.err.find("miner ");
  ASSERT_NE(at, std::string::npos) << result.err;
  const int miner_pid = std::atoi(result.err.c_str() + at + 6);
  ASSERT_GT(miner_pid, 2) << result.err;
  std::vector<std::string> docs = testing::JsonDocuments(result.out);
  ASSERT_EQ(docs.size(), 4u) << result.out;
  nlohmann::json event = nlohmann::json::parse(docs[3]);
  ASSERT_EQ(event["type"], "event");

  std::map<std::string, std::string> signals;  // key to kind, of the namespace's processes
  for (const nlohmann::json& e : event["events"]) {
    if (!e["detail"].contains("process")) continue;  // a rule's event, of the whole host
    // Neither the first process nor process 2 raises anything.
    EXPECT_EQ(e["detail"]["process"]["pid"], miner_pid) << e.dump();
    signals[e["key"]] = e["kind"];
  }
  EXPECT_EQ(signals, (std::map<std::string, std::string>{
                         {"miner:xmrig:" + miner_, "miner"},
                         {"tmp_exe:" + miner_, "tmp_exe"},
                     }));
}

// A copy of /bin/sh in a temporary directory, looping with secrets among its
// arguments; the shell keeps them in its command line as long as it runs.
class SecretArgumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = RealPath(tmp_.Path("")).value_or("") + "/nightly-sync";
    Result<std::string> sh = ReadFile("/bin/sh");
    ASSERT_TRUE(sh.has_value());
    ASSERT_TRUE(WriteFile(shell_, *sh, 0755).has_value());
    shell_run_ = std::make_unique<BackgroundProgram>(shell_, std::vector<std::string>{"-c", "while :; do sleep 1; done",
                                                                                      "nightly-sync", "--password",
                                                                                      kPassword, "--token", kToken});
    ASSERT_TRUE(WaitFor([] { return ProcessRuns("nightly-sync"); }, 10));
  }

  // The reported command line of the shell's signal in an event report, or
  // null when the report has no such signal.
  nlohmann::json ReportedCmd(nlohmann::json report) const {
    for (nlohmann::json& e : report["events"]) {
      if (e["key"] == "tmp_exe:" + shell_) return e["detail"]["process"]["cmd"];
    }
    return nullptr;
  }

  // Checks a reported command line against the form the configuration asked for.
  void ExpectForm(const nlohmann::json& cmd, bool program) const {
    ASSERT_TRUE(cmd.is_string()) << cmd;
    if (program) {
      EXPECT_EQ(cmd, shell_);
    } else {
      EXPECT_THAT(cmd.get<std::string>(), HasSubstr(shell_ + " -c "));
      EXPECT_THAT(cmd.get<std::string>(), HasSubstr("--password ***"));
    }
  }

  static void ExpectNoSecret(const std::string& text) {
    EXPECT_THAT(text, Not(HasSubstr(kPassword)));
    EXPECT_THAT(text, Not(HasSubstr(kToken)));
  }

  static constexpr char kPassword[] = "Hunter2pw";
  static constexpr char kToken[] = "T0kenV4l";

  TempDir tmp_;
  TempDir state_;
  std::string shell_;
  std::unique_ptr<BackgroundProgram> shell_run_;
};

struct FormCase {
  const char* name;
  std::string setting;  // a configuration line, or nothing for the default
  bool program;
};
const FormCase kForms[] = {
    {"program", "command_lines: program\n", true},
    {"default", "", false},
};

TEST_F(SecretArgumentsTest, CheckShowsTheConfiguredForm) {
  for (const FormCase& form : kForms) {
    SCOPED_TRACE(form.name);
    std::string config = state_.Write(std::string(form.name) + ".yaml", "token: t\n" + form.setting);
    testing::ProgramResult result =
        testing::RunProgram(AGENT_BINARY, {"check", "--config", config}, {{"KESTRELMOOR_AGENT_CONFIG", std::nullopt}});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr("config:")));  // the file was used, not the defaults
    std::vector<std::string> docs = testing::JsonDocuments(result.out);
    ASSERT_EQ(docs.size(), 4u) << result.out;
    nlohmann::json event = nlohmann::json::parse(docs[3]);
    ASSERT_EQ(event["type"], "event");
    ExpectForm(ReportedCmd(event), form.program);
    ExpectNoSecret(result.out);
  }
}

TEST_F(SecretArgumentsTest, ServiceDeliversTheConfiguredForm) {
  for (const FormCase& form : kForms) {
    SCOPED_TRACE(form.name);
    Receiver receiver("200");
    std::string config = state_.Write(std::string(form.name) + ".yaml",
                                      "token: t\nurl: " + receiver.URL() +
                                          "\nstate_dir: " + state_.Path(std::string(form.name) + "-state") +
                                          "\nsample_interval: 5s\n" + form.setting);
    BackgroundProgram agent(AGENT_BINARY, {"run", "--config", config}, {{"KESTRELMOOR_AGENT_TOKEN", std::nullopt}});

    nlohmann::json cmd;
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const nlohmann::json& request : receiver.Requests()) {
            nlohmann::json report = Receiver::Report(request);
            if (report["type"] == "event") cmd = ReportedCmd(report);
            if (!cmd.is_null()) return true;
          }
          return false;
        },
        60))
        << agent.Err();
    EXPECT_EQ(agent.Stop(SIGTERM), 0);
    ExpectForm(cmd, form.program);
    for (const std::string& body : receiver.Bodies()) ExpectNoSecret(body);
  }
}

}  // namespace
}  // namespace agent
