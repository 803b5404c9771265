// The dry run on this machine, as an administrator runs it.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "privileges.h"
#include "test_support.h"
#include "text.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::ProgramResult;
using testing::RunProgram;
using ::testing::SizeIs;
using testing::TempDir;

// Runs the agent binary with the given arguments, passing std::nullopt for the config variable
// and, unless a token is given, for the token variable too, so that the arguments alone choose the
// configuration.
ProgramResult Check(const std::vector<std::string>& args, std::optional<std::string> token = std::nullopt) {
  return RunProgram(AGENT_BINARY, args,
                    {{"KESTRELMOOR_AGENT_CONFIG", std::nullopt}, {"KESTRELMOOR_AGENT_TOKEN", token}});
}

// Splits the log on stderr into lines so that each line can be checked at its fixed position.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  LineReader reader(text, 1 << 20);
  std::string_view line;
  while (reader.Next(line)) lines.emplace_back(line);
  return lines;
}

TEST(CheckTest, PrintsEveryReportWithoutAConfiguration) {
  TempDir dir;
  std::string missing = dir.Path("none.yaml");
  ProgramResult result = Check({"check", "--config", missing});
  ASSERT_EQ(result.status, 0) << result.err;

  std::vector<std::string> docs = testing::JsonDocuments(result.out);
  // Heartbeat, inventory and rollup always come first; a fourth document is allowed and must be an
  // event.
  ASSERT_GE(docs.size(), 3u);
  ASSERT_LE(docs.size(), 4u);
  std::vector<std::string> kinds;
  for (std::size_t i = 0; i < docs.size(); i++) {
    nlohmann::json doc = nlohmann::json::parse(docs[i], nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << docs[i];
    kinds.push_back(doc["type"]);
    // Sequence numbers count from 1 in output order, so the rollup, third, carries seq 3.
    EXPECT_EQ(doc["seq"], static_cast<int>(i) + 1);
    EXPECT_EQ(doc["v"], 1);
    EXPECT_EQ(doc["version"], "0.1.0");
  }
  EXPECT_EQ(kinds[0], "heartbeat");
  EXPECT_EQ(kinds[1], "inventory");
  EXPECT_EQ(kinds[2], "rollup");
  if (docs.size() == 4) {
    EXPECT_EQ(kinds[3], "event");
  }

  nlohmann::json inventory = nlohmann::json::parse(docs[1]);
  EXPECT_EQ(inventory["reason"], "install");
  nlohmann::json rollup = nlohmann::json::parse(docs[2]);
  EXPECT_TRUE(rollup["current"]["ports"].is_null() || rollup["current"]["ports"].is_array());
  EXPECT_GT(rollup["current"]["procs"].get<int>(), 0);
  EXPECT_EQ(rollup["agent"]["root"], geteuid() == 0);
  EXPECT_GT(rollup["current"]["mem"]["total"].get<uint64_t>(), 0u);

  std::vector<std::string> lines = Lines(result.err);
  // One line for the missing config, one size line per document, then four summary lines: with 3
  // documents that is 1 + 3 + 4 = 8 lines.
  ASSERT_EQ(lines.size(), 1 + docs.size() + 4);
  EXPECT_EQ(lines[0], "config: open " + missing +
                          ": no such file or directory (continuing with defaults; nothing is sent by `check` anyway)");
  for (std::size_t i = 0; i < docs.size(); i++) {
    std::string json_size = std::to_string(docs[i].size());
    // The JSON byte count must equal the length of the document as split from stdout; the gzip
    // count only has to be a positive number.
    EXPECT_THAT(lines[1 + i],
                MatchesRegex("-- " + kinds[i] + ": [1-9][0-9]* bytes gzip \\(" + json_size + " bytes JSON\\)"));
  }
  std::size_t summary = 1 + docs.size();
  EXPECT_EQ(lines[summary], "");
  // No token was passed, so nothing follows "token" before the period.
  EXPECT_EQ(lines[summary + 1],
            "Would POST these to https://ingest.kestrelmoor.com/api/agent/v1/report with token . Schedule: heartbeat "
            "every 5m0s, rollup every 15m0s, events at once (at most one per 1m0s), the full inventory only after "
            "install or when the server asks for a resync.");
  // The agent holds this process's capabilities, and they decide the checks on other users' processes.
  const Privileges held = ReadPrivileges();
  // Each permission that is lacking adds its name ahead of the fixed last entry. For example,
  // trace_others true and read_others false gives "port_owners_other_users,
  // web_roots_not_configured".
  std::string skipped = std::string(held.trace_others ? "" : "exe_paths_other_users, ") +
                        (held.trace_others && held.read_others ? "" : "port_owners_other_users, ") +
                        "web_roots_not_configured";
  EXPECT_EQ(lines[summary + 2],
            "Running as uid " + std::to_string(geteuid()) + ". Checks skipped with these permissions: " + skipped);
  EXPECT_EQ(lines[summary + 3], "Nothing was sent. The agent never executes commands and has no listening socket.");
}

// The ten-character token is shown as its first nine characters plus an ellipsis, and
// event_min_gap 90 is read as seconds and shown as 1m30s.
TEST(CheckTest, ShowsTheConfiguredScheduleAndShortenedToken) {
  TempDir dir;
  std::string path = dir.Write("agent.yaml",
                               "url: https://reports.example.net/\n"
                               "heartbeat_interval: 2m\n"
                               "rollup_interval: 30m\n"
                               "event_min_gap: 90\n"
                               "state_dir: " +
                                   dir.Path("state") + "\n");
  ProgramResult result = Check({"check", "--config", path}, "abcdefghij");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.err, HasSubstr("Would POST these to https://reports.example.net/api/agent/v1/report with token "
                                    "abcdefghi\u2026. Schedule: heartbeat every 2m0s, rollup every 30m0s, events at "
                                    "once (at most one per 1m30s),"));
  // Nothing is written, not even the state directory.
  EXPECT_FALSE(access(dir.Path("state").c_str(), F_OK) == 0);
}

}  // namespace
}  // namespace agent
