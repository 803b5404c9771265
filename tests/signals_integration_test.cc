// Suspicious processes on the real host: a copy of sleep named like a miner in
// a temporary directory, and a program whose executable was deleted outside
// the places where package managers replace files.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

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

using ::testing::IsSupersetOf;
using testing::BackgroundProgram;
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

  // Whether a process with this short name runs.
  static bool ProcessRuns(const std::string& name) {
    for (const DirEntry& entry : ListDir("/proc").value_or(std::vector<DirEntry>{})) {
      if (ReadFile("/proc/" + entry.name + "/comm").value_or("") == name + "\n") return true;
    }
    return false;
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

TEST_F(SuspiciousProcessesTest, CheckShowsTheirEvents) {
  testing::ProgramResult result = testing::RunProgram(
      AGENT_BINARY, {"check", "--config", state_.Path("none.yaml")}, {{"KESTRELMOOR_AGENT_CONFIG", std::nullopt}});
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::string> docs = testing::JsonDocuments(result.out);
  ASSERT_EQ(docs.size(), 4u) << result.out;
  nlohmann::json event = nlohmann::json::parse(docs[3]);
  ASSERT_EQ(event["type"], "event");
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
  std::string config = state_.Write("agent.yaml", "token: t\nurl: " + receiver.URL() + "\nstate_dir: " +
                                                      state_.Path("state") +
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

}  // namespace
}  // namespace agent
