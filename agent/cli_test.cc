/*
 * Tests ParseCommandLine and UsageText against fixed texts: the usage, the version answer, config
 * path resolution, option errors followed by the option list, and the -json flag of status. Each
 * table runs through ParseCommandLine with an empty or given environment value and checks the
 * action, status, texts or path. The build details line is matched only by its shape, because its
 * values come from the build.
 */
#include "cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The expected usage, with the version and default configuration path spelled out, so it has to
// change together with agentVersion and kDefaultConfigPath.
constexpr const char kUsage[] =
    "kestrelmoor-agent 0.1.0\n"
    "\n"
    "Usage:\n"
    "  kestrelmoor-agent run     [--config FILE]   sample every 60 s, report every 5 min (the systemd service)\n"
    "  kestrelmoor-agent check   [--config FILE]   take one sample and print the report it would send (sends nothing)\n"
    "  kestrelmoor-agent status  [--config FILE] [--json]  tell whether the running service gets its reports through\n"
    "  kestrelmoor-agent version\n"
    "\n"
    "Config: /etc/kestrelmoor-agent.yaml (token, url, web_roots, intervals). See "
    "https://kestrelmoor.com/docs/agent/monitoring\n";

// Stands for the build details line on standard error.
constexpr const char kBuildDetails[] = "(build details)";

// Compared byte for byte, so any change to the usage wording must be made both here and in
// UsageText.
TEST(UsageTextTest, IsTheDocumentedText) { EXPECT_EQ(UsageText(), kUsage); }

TEST(ParseCommandLineTest, Answers) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  };
  // Help and version win whatever follows them. Wrong case, a leading option, an unknown word or
  // an empty string each get the usage with status 2.
  const Case cases[] = {
      {{}, 2, "", kUsage},
      {{"-h"}, 0, "", kUsage},
      {{"help", "run"}, 0, "", kUsage},
      {{"--help"}, 0, "", kUsage},
      {{"-v"}, 0, "kestrelmoor-agent 0.1.0\n", kBuildDetails},
      {{"version", "--verbose"}, 0, "kestrelmoor-agent 0.1.0\n", kBuildDetails},
      {{"--version"}, 0, "kestrelmoor-agent 0.1.0\n", kBuildDetails},
      {{"RUN"}, 2, "", kUsage},
      {{"Check"}, 2, "", kUsage},
      {{"--config", "/tmp/a.yaml", "run"}, 2, "", kUsage},
      {{"stats"}, 2, "", kUsage},
      {{"--json", "status"}, 2, "", kUsage},
      {{""}, 2, "", kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Invocation inv = ParseCommandLine(c.args, "");
    EXPECT_EQ(inv.action, Invocation::kAnswer);
    EXPECT_EQ(inv.status, c.status);
    EXPECT_EQ(inv.out, c.out);
    // kBuildDetails is compared by pointer, so this branch runs only for the cases that use that
    // constant.
    if (c.err == kBuildDetails) {
      // Matches the shape of the build details line and its trailing newline rather than exact
      // values, which vary from build to build.
      EXPECT_THAT(inv.err, MatchesRegex("revision [^ ]+, built [0-9]{4}-[0-9]{2}-[0-9]{2} with GCC [0-9.]+; "
                                        "OpenSSL [0-9.]+, RE2 [0-9-]+, zlib [0-9.]+\n"));
    } else {
      EXPECT_EQ(inv.err, c.err);
    }
  }
}

TEST(ParseCommandLineTest, ConfigPath) {
  struct Case {
    std::vector<std::string> args;
    const char* env;
    Invocation::Action action;
    const char* path;
  };
  // Covers both dash counts, the = form, values containing '=', empty and dash-led values,
  // repeated options where the last wins, the places where parsing stops, and the environment
  // default.
  const Case cases[] = {
      {{"run"}, "", Invocation::kRun, "/etc/kestrelmoor-agent.yaml"},
      {{"check"}, "", Invocation::kCheck, "/etc/kestrelmoor-agent.yaml"},
      {{"run", "-config", "/tmp/a.yaml"}, "", Invocation::kRun, "/tmp/a.yaml"},
      {{"run", "--config", "/tmp/a.yaml"}, "", Invocation::kRun, "/tmp/a.yaml"},
      {{"check", "-config=/tmp/a.yaml"}, "", Invocation::kCheck, "/tmp/a.yaml"},
      {{"check", "--config=/tmp/a=b.yaml"}, "", Invocation::kCheck, "/tmp/a=b.yaml"},
      {{"run", "--config="}, "", Invocation::kRun, ""},
      {{"run", "--config", "-x"}, "", Invocation::kRun, "-x"},  // the next argument is the value
      {{"run", "--config", "/a", "--config", "/b"}, "", Invocation::kRun, "/b"},
      // Parsing stops at the first non-option, at "--" and at a lone "-".
      {{"run", "extra", "--config", "/tmp/a.yaml"}, "", Invocation::kRun, "/etc/kestrelmoor-agent.yaml"},
      {{"run", "--", "--config", "/tmp/a.yaml"}, "", Invocation::kRun, "/etc/kestrelmoor-agent.yaml"},
      {{"run", "-", "--bogus"}, "", Invocation::kRun, "/etc/kestrelmoor-agent.yaml"},
      {{"run", "--config", "/tmp/a.yaml", "extra", "--bogus"}, "", Invocation::kRun, "/tmp/a.yaml"},
      // The environment names the default; the option wins over it.
      {{"run"}, "/srv/env.yaml", Invocation::kRun, "/srv/env.yaml"},
      {{"run", "--config", "/tmp/a.yaml"}, "/srv/env.yaml", Invocation::kRun, "/tmp/a.yaml"},
  };
  // Each case checks only the action and the resolved path.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Invocation inv = ParseCommandLine(c.args, c.env);
    EXPECT_EQ(inv.action, c.action);
    EXPECT_EQ(inv.config_path, c.path);
  }
}

// Errors give status 2 with the complaint line before the option list. Help gives status 0 with
// the list alone, even after a valid option.
TEST(ParseCommandLineTest, OptionErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* first_line;  // empty when the option list comes first
  };
  const Case cases[] = {
      {{"run", "--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"run", "-bogus=1"}, 2, "flag provided but not defined: -bogus"},
      {{"run", "--config"}, 2, "flag needs an argument: -config"},
      {{"run", "---config", "x"}, 2, "bad flag syntax: ---config"},
      {{"run", "-=x"}, 2, "bad flag syntax: -=x"},
      {{"run", "-h"}, 0, ""},
      {{"run", "-help"}, 0, ""},
      {{"run", "--config", "/a", "--help"}, 0, ""},
  };
  // The option list of run, which has no -json entry because only status takes that flag.
  const std::string list =
      "Usage of run:\n"
      "  -config string\n"
      "    \tconfig file (default \"/etc/kestrelmoor-agent.yaml\")\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Invocation inv = ParseCommandLine(c.args, "");
    EXPECT_EQ(inv.action, Invocation::kAnswer);
    EXPECT_EQ(inv.status, c.status);
    EXPECT_EQ(inv.out, "");
    // An empty first_line means the option list is the whole of standard error.
    std::string expected = *c.first_line ? std::string(c.first_line) + "\n" + list : list;
    EXPECT_EQ(inv.err, expected);
  }
}

TEST(ParseCommandLineTest, StatusTakesJsonAsWellAsTheConfigPath) {
  struct Case {
    std::vector<std::string> args;
    const char* path;
    bool json;
  };
  // Covers the bare, =true and =false forms of -json, its mix with -config, and a -json after
  // "--", which is not parsed and leaves json false.
  const Case cases[] = {
      {{"status"}, "/etc/kestrelmoor-agent.yaml", false},
      {{"status", "--json"}, "/etc/kestrelmoor-agent.yaml", true},
      {{"status", "-json", "--config", "/tmp/a.yaml"}, "/tmp/a.yaml", true},
      {{"status", "--config=/tmp/a.yaml", "--json=false"}, "/tmp/a.yaml", false},
      {{"status", "--json=true"}, "/etc/kestrelmoor-agent.yaml", true},
      {{"status", "--", "--json"}, "/etc/kestrelmoor-agent.yaml", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Invocation inv = ParseCommandLine(c.args, "");
    EXPECT_EQ(inv.action, Invocation::kStatus);
    EXPECT_EQ(inv.config_path, c.path);
    EXPECT_EQ(inv.json, c.json);
  }

  // Any value other than true or false is refused with status 2, followed by the status option
  // list, which includes -json.
  Invocation bad = ParseCommandLine({"status", "--json=yes"}, "");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err,
            "invalid boolean value \"yes\" for -json\n"
            "Usage of status:\n"
            "  -config string\n"
            "    \tconfig file (default \"/etc/kestrelmoor-agent.yaml\")\n"
            "  -json\n"
            "    \tprint the status as JSON\n");
  // Only status knows it.
  EXPECT_THAT(ParseCommandLine({"check", "--json"}, "").err, StartsWith("flag provided but not defined: -json\n"));
}

// The default shown in the option list follows the environment value, quoted because it contains a
// space.
TEST(ParseCommandLineTest, OptionListNamesSubcommandAndCurrentDefault) {
  Invocation inv = ParseCommandLine({"check", "--help"}, "/srv/my agent.yaml");
  EXPECT_THAT(inv.err, StartsWith("Usage of check:\n"));
  EXPECT_THAT(inv.err, HasSubstr("config file (default \"/srv/my agent.yaml\")"));
}

}  // namespace
}  // namespace agent
