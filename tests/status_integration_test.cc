// `status` as a monitoring script meets it: against a service whose reports
// get through, one whose receiver refuses them, one that has stopped, and a
// state directory that no service has used.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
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
using ::testing::MatchesRegex;
using testing::ProgramResult;
using testing::Receiver;
using testing::RunProgram;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WaitFor;

// Tests drive the agent binary through a temporary directory that holds a YAML config and a state
// directory. Config points the agent at a Receiver URL, StartAgent launches `run` in the
// background with the token set, and Status runs `status` with the token mapped to nullopt,
// optionally with --json. WaitForStatus polls the JSON form until the background agent reaches a
// given state. Snapshot records each state entry's size and modification time, so a test can show
// that `status` only reads. The three tests check exit codes 3, 0, 1 and 4 and the matching text
// and JSON.
class StatusTest : public ::testing::Test {
 protected:
  // The token comes from the environment only, as a unit's drop-in gives it:
  // status, run without it, must still read the file.
  std::string Config(const std::string& url) {
    // The state directory is only named here, not created, so the first test can check that
    // `status` leaves it absent; heartbeat_interval 30s is what heartbeat_s reports as 30.
    return dir_.Write("agent.yaml",
                      "url: " + url + "\nstate_dir: " + State() + "\nsample_interval: 5s\nheartbeat_interval: 30s\n");
  }
  std::string State() const { return dir_.Path("state"); }

  std::unique_ptr<BackgroundProgram> StartAgent(const std::string& config) {
    // JOURNAL_STREAM is mapped to nullopt, so the agent does not inherit the test runner's value.
    return std::make_unique<BackgroundProgram>(
        AGENT_BINARY, std::vector<std::string>{"run", "--config", config},
        std::map<std::string, std::optional<std::string>>{{"KESTRELMOOR_AGENT_TOKEN", "test-token_1"},
                                                          {"JOURNAL_STREAM", std::nullopt}});
  }

  // Static, so the WaitForStatus lambda can call it without capturing the fixture.
  static ProgramResult Status(const std::string& config, bool json = false) {
    std::vector<std::string> args = {"status", "--config", config};
    if (json) args.push_back("--json");
    return RunProgram(AGENT_BINARY, args, {{"KESTRELMOOR_AGENT_TOKEN", std::nullopt}});
  }

  // Polls status --json until pred holds for its document.
  static bool WaitForStatus(const std::string& config, const std::function<bool(const nlohmann::json&)>& pred) {
    return WaitFor(
        [&] {
          ProgramResult r = Status(config, true);
          // Parsing without exceptions turns empty or partial output during agent startup into a
          // discarded value, which returns false and keeps the poll going instead of throwing.
          nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
          return !doc.is_discarded() && pred(doc);
        },
        40);
  }

  // Every entry below the state directory with its size and modification time.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    // The error_code overload avoids a throw, and a missing directory yields an empty map that is
    // still comparable.
    if (!std::filesystem::exists(State(), ec)) return entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(State())) {
      struct stat st {};
      lstat(entry.path().c_str(), &st);
      entries[entry.path()] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                              std::to_string(st.st_mtim.tv_nsec);
    }
    return entries;
  }

  TempDir dir_;
};

TEST_F(StatusTest, NeverRunThenDeliveringThenStopped) {
  Receiver receiver("200");
  const std::string config = Config(receiver.URL());

  ProgramResult never = Status(config);
  // Exit 3 marks both "never ran" and "stopped". A running, delivering agent gives 0 and a
  // non-delivering one gives 1.
  EXPECT_EQ(never.status, 3);
  EXPECT_EQ(never.out,
            "kestrelmoor-agent has not run with the state directory " + State() + ": it holds no status.json.\n");
  EXPECT_EQ(never.err, "");
  // Asked before any agent ran, `status` must report without creating the state directory it
  // names.
  EXPECT_FALSE(std::filesystem::exists(State())) << "status made the state directory";
  EXPECT_EQ(nlohmann::json::parse(Status(config, true).out)["state"], "never_ran");

  std::unique_ptr<BackgroundProgram> agent = StartAgent(config);
  // The pid is kept because the text printed after the agent stops must still name it.
  const std::string pid = std::to_string(agent->Pid());
  ASSERT_TRUE(WaitForStatus(config, [](const nlohmann::json& doc) { return doc["state"] == "delivering"; }))
      << agent->Err() << Status(config).out;

  ProgramResult running = Status(config);
  EXPECT_EQ(running.status, 0) << running.out << running.err;
  EXPECT_THAT(running.out, MatchesRegex("kestrelmoor-agent [0-9.]+ is running \\(pid " + pid +
                                        ", started [0-9]+s ago\\) and its reports are getting through\\.\n(.|\n)*"));
  EXPECT_THAT(running.out, MatchesRegex("(.|\n)*  Last delivered:   [0-9]+s ago\n(.|\n)*"));
  EXPECT_THAT(running.out, HasSubstr("  Last failure:     none\n"));
  EXPECT_THAT(running.out, HasSubstr("  State directory:  " + State() + "\n"));

  ProgramResult json = Status(config, true);
  EXPECT_EQ(json.status, 0);
  nlohmann::json doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["running"], true);
  EXPECT_EQ(doc["status"]["pid"], agent->Pid());
  EXPECT_EQ(doc["status"]["heartbeat_s"], 30);
  EXPECT_FALSE(doc["status"]["last_sample_at"].is_null());

  EXPECT_EQ(agent->Stop(SIGTERM), 0);
  // Taken after Stop, so the agent's own final writes are not counted against `status`.
  const std::map<std::string, std::string> before = Snapshot();
  ProgramResult stopped = Status(config);
  EXPECT_EQ(stopped.status, 3);
  EXPECT_THAT(stopped.out,
              StartsWith("kestrelmoor-agent is not running: pid " + pid + " is gone. Its last status, written "));
  EXPECT_THAT(stopped.out, HasSubstr("  Last failure:     none\n"));
  ProgramResult stopped_json = Status(config, true);
  EXPECT_EQ(stopped_json.status, 3);
  EXPECT_EQ(nlohmann::json::parse(stopped_json.out)["state"], "not_running");
  EXPECT_EQ(Snapshot(), before) << "status changed the state directory";

  ProgramResult valid = RunProgram("/usr/bin/python3", {REPORT_VALIDATOR, State() + "/status.json"});
  // An exit status of 77 from the validator skips the check, and any other status must be 0.
  if (valid.status != 77) {
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  }
}

TEST_F(StatusTest, ReceiverRefusingReportsIsNotDelivering) {
  Receiver receiver("503");
  const std::string config = Config(receiver.URL());
  std::unique_ptr<BackgroundProgram> agent = StartAgent(config);
  // Waiting for a recorded failure while running ensures at least one delivery attempt has been
  // refused.
  ASSERT_TRUE(WaitForStatus(config, [](const nlohmann::json& doc) {
    return doc["running"] == true && !doc["status"]["last_failure"].is_null();
  })) << agent->Err();

  ProgramResult r = Status(config);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, MatchesRegex("kestrelmoor-agent [0-9.]+ is running \\(pid " + std::to_string(agent->Pid()) +
                                  ", started [0-9]+s ago\\) but its reports are not getting through: none "
                                  "delivered in the last 1m0s\\.\n(.|\n)*"));
  EXPECT_THAT(r.out, HasSubstr("  Last delivered:   never\n"));
  EXPECT_THAT(r.out, MatchesRegex("(.|\n)*  Last failure:     [0-9]+s ago: retry later: HTTP 503\n(.|\n)*"));
  EXPECT_THAT(
      r.out, MatchesRegex("(.|\n)*  Spool:            [1-9][0-9]* reports, [0-9]+ bytes, oldest [0-9]+s ago\n(.|\n)*"));

  nlohmann::json doc = nlohmann::json::parse(Status(config, true).out);
  EXPECT_EQ(doc["state"], "not_delivering");
  EXPECT_EQ(doc["delivering"], false);
  EXPECT_EQ(doc["status"]["last_failure"], "retry later: HTTP 503");
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
}

TEST_F(StatusTest, WhatCannotBeReadIsOneLineAndStatusFour) {
  // No agent runs in this test, so the URL is never contacted.
  const std::string config = Config("https://127.0.0.1:9");
  // A truncated JSON object makes status.json present but unreadable.
  dir_.Write("state/status.json", "{\"pid\": ");
  ProgramResult garbled = Status(config);
  EXPECT_EQ(garbled.status, 4);
  EXPECT_EQ(garbled.out, "");
  EXPECT_EQ(garbled.err, "status: " + State() + "/status.json: not a status record\n");

  ProgramResult no_config = Status(dir_.Path("missing.yaml"));
  EXPECT_EQ(no_config.status, 4);
  EXPECT_THAT(no_config.err, StartsWith("config: "));
  // A missing config must produce exactly one error line.
  EXPECT_EQ(testing::Lines(no_config.err).size(), 1u);
}

}  // namespace
}  // namespace agent
