// Runs the built program the way an administrator or the service manager does.
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using testing::ProgramResult;
using testing::RunProgram;
using ::testing::StartsWith;
using testing::TempDir;

// Runs AGENT_BINARY with the given arguments. Both agent variables are listed first with no value,
// so a configuration path or token set in the test's own environment cannot leak into a run.
// Entries in env replace those defaults, so a test can set either variable.
ProgramResult Agent(const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env = {}) {
  std::map<std::string, std::optional<std::string>> clean = {{"KESTRELMOOR_AGENT_CONFIG", std::nullopt},
                                                             {"KESTRELMOOR_AGENT_TOKEN", std::nullopt}};
  for (const auto& [name, value] : env) clean[name] = value;
  return RunProgram(AGENT_BINARY, args, clean);
}

constexpr const char kGoodConfig[] =
    "# test agent\n"
    "token: abc-DEF_123\n"
    "url: https://reports.example.net:8443///\n"
    "web_roots:\n"
    "  - /var/www\n";

// A missing command and an unknown one both exit 2. Commands are case sensitive, so "Check" fails.
// With no arguments the usage goes to stderr and nothing goes to stdout; -h prints the same text
// but exits 0.
TEST(AgentBinaryTest, UsageAndVersion) {
  ProgramResult none = Agent({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_THAT(none.err, StartsWith("kestrelmoor-agent 0.1.0\n\nUsage:\n"));

  ProgramResult help = Agent({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, none.err);

  // With --verbose, the version line still goes to stdout alone, and the build details go to
  // stderr.
  ProgramResult version = Agent({"version", "--verbose"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kestrelmoor-agent 0.1.0\n");
  EXPECT_THAT(version.err, StartsWith("revision "));
  EXPECT_THAT(version.err, HasSubstr("; OpenSSL "));

  EXPECT_EQ(Agent({"Check"}).status, 2);
}

// The version is set in CMakeLists.txt; the Debian changelog must say the same.
TEST(AgentBinaryTest, VersionAgreesWithTheBuildAndThePackage) {
  // Returns the first capture group of the first matching line. If no line matches, or the file
  // can't be opened, it returns text that names the file, so a failure shows which file lacked the
  // version.
  auto first_match = [](const std::string& path, const std::regex& pattern) {
    std::ifstream in(path);
    std::string line;
    std::smatch match;
    while (std::getline(in, line))
      if (std::regex_search(line, match, pattern)) return match[1].str();
    return std::string("(none in " + path + ")");
  };
  // A line such as "project(kestrelmoor-agent VERSION 0.1.0 ...)" yields "0.1.0"; the capture
  // stops at a space or a closing parenthesis.
  std::string project =
      first_match(SOURCE_DIR "/CMakeLists.txt", std::regex(R"(^project\(kestrelmoor-agent VERSION ([^ )]+))"));
  // Everything inside the parentheses is captured, so a changelog version "0.1.0-1" would not
  // equal a project version "0.1.0".
  std::string changelog = first_match(SOURCE_DIR "/debian/changelog", std::regex(R"(^kestrelmoor-agent \(([^)]+)\))"));
  EXPECT_EQ(changelog, project);
  EXPECT_EQ(Agent({"version"}).out, "kestrelmoor-agent " + project + "\n");
}

TEST(AgentBinaryTest, OptionErrors) {
  ProgramResult bogus = Agent({"run", "--bogus"});
  EXPECT_EQ(bogus.status, 2);
  // The unknown flag is echoed with a single dash even though it was given as --bogus. The usage
  // of the command follows it, with its option descriptions.
  EXPECT_THAT(bogus.err, StartsWith("flag provided but not defined: -bogus\nUsage of run:\n"));
  EXPECT_THAT(bogus.err, HasSubstr("config file"));

  // -help is accepted with one dash, exits 0, and the usage quotes the configuration path taken
  // from the environment.
  ProgramResult help = Agent({"check", "-help"}, {{"KESTRELMOOR_AGENT_CONFIG", "/srv/a.yaml"}});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.err, StartsWith("Usage of check:\n"));
  EXPECT_THAT(help.err, HasSubstr("\"/srv/a.yaml\""));
}

TEST(AgentBinaryTest, RunRefusesABrokenConfiguration) {
  TempDir dir;
  std::string missing = dir.Path("missing.yaml");
  ProgramResult no_file = Agent({"run", "--config", missing});
  EXPECT_EQ(no_file.status, 1);
  // Every configuration error makes run exit 1, with one stderr line prefixed "config: ".
  EXPECT_EQ(no_file.err, "config: open " + missing + ": no such file or directory\n");

  std::string bad = dir.Write("bad.yaml", "token: abc\nurl: https://x.example\nfoo: 1\n");
  ProgramResult unknown = Agent({"run", "--config=" + bad});
  EXPECT_EQ(unknown.status, 1);
  // Line numbers count from 1: foo is on the third line of the file.
  EXPECT_EQ(unknown.err, "config: " + bad + ": line 3: unknown key \"foo\"\n");

  // The environment names the file when the option does not.
  ProgramResult from_env = Agent({"run"}, {{"KESTRELMOOR_AGENT_CONFIG", missing}});
  EXPECT_EQ(from_env.status, 1);
  EXPECT_THAT(from_env.err, HasSubstr(missing));

  std::string no_token = dir.Write("no-token.yaml", "url: https://x.example\n");
  EXPECT_EQ(Agent({"run", "--config", no_token}).err, "config: token is missing\n");
}

TEST(AgentBinaryTest, TokenFromEnvironmentIsValidatedToo) {
  TempDir dir;
  std::string good = dir.Write("good.yaml", kGoodConfig);
  // The file's own token is valid, so this error can only come from the environment's token, which
  // is checked in place of the file's.
  EXPECT_EQ(Agent({"run", "--config", good}, {{"KESTRELMOOR_AGENT_TOKEN", "bad token"}}).err,
            "config: token has unexpected characters\n");
}

// The example, as installed, refuses to run until its token is set; with a
// token it is a valid configuration.
TEST(AgentBinaryTest, ExampleConfigurationNeedsItsTokenSet) {
  ProgramResult untouched = Agent({"run", "--config", EXAMPLE_CONFIG});
  EXPECT_EQ(untouched.status, 1);
  EXPECT_EQ(untouched.err, "config: token: still the example placeholder; set the token given by the server\n");

  ProgramResult set = Agent({"check", "--config", EXAMPLE_CONFIG}, {{"KESTRELMOOR_AGENT_TOKEN", "issued-token_1"}});
  EXPECT_EQ(set.status, 0);
  EXPECT_THAT(set.err, ::testing::Not(HasSubstr("config:")));
  // Only the token's first nine characters, "issued-to", appear, followed by an ellipsis.
  EXPECT_THAT(set.err, HasSubstr("with token issued-to\u2026."));
}

TEST(AgentBinaryTest, CheckContinuesWithDefaults) {
  TempDir dir;
  std::string missing = dir.Path("missing.yaml");
  ProgramResult result = Agent({"check", "--config", missing});
  EXPECT_EQ(result.status, 0);
  // For check, an unreadable configuration is only a warning: the run exits 0 and says it goes on
  // with defaults.
  EXPECT_THAT(result.err, StartsWith("config: open " + missing +
                                     ": no such file or directory (continuing with defaults; nothing is sent by "
                                     "`check` anyway)\n"));
}

}  // namespace
}  // namespace agent
