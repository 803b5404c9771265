#include "config.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"
#include "text.h"

namespace agent {
namespace {

using ::agent::testing::ErrorOfKind;
using ::agent::testing::ErrorText;
using ::agent::testing::ScopedEnv;
using ::agent::testing::TempDir;
using ::testing::HasSubstr;

// Every field, so that one comparison shows what a case changed by mistake.
auto AllFields(const Config& c) {
  return std::tie(c.Token, c.URL, c.WebRoots, c.WebRootExclude, c.WebRootMaxFiles, c.SampleInterval,
                  c.HeartbeatInterval, c.RollupInterval, c.EventGap, c.SetuidInterval, c.WebRootInterval,
                  c.CommandLines, c.StateDir, c.SpoolMaxBytes, c.path);
}

// A configuration that passes every rule, for tests that break one.
Config ValidConfig() {
  Config cfg = DefaultConfig();
  cfg.Token = "abc";
  return cfg;
}

TEST(DefaultConfigTest, HoldsTheDefaults) {
  Config cfg = DefaultConfig();
  EXPECT_EQ(cfg.Token, "");
  EXPECT_EQ(cfg.URL, "https://ingest.kestrelmoor.com");
  EXPECT_TRUE(cfg.WebRoots.empty());
  EXPECT_TRUE(cfg.WebRootExclude.empty());
  EXPECT_EQ(cfg.WebRootMaxFiles, 20000);
  EXPECT_EQ(cfg.SampleInterval, 60 * kSecond);
  EXPECT_EQ(cfg.HeartbeatInterval, 5 * kMinute);
  EXPECT_EQ(cfg.RollupInterval, 15 * kMinute);
  EXPECT_EQ(cfg.EventGap, 60 * kSecond);
  EXPECT_EQ(cfg.SetuidInterval, 6 * kHour);
  EXPECT_EQ(cfg.WebRootInterval, 15 * kMinute);
  EXPECT_EQ(cfg.CommandLines, CommandLineForm::kRedacted);
  EXPECT_EQ(cfg.StateDir, "/var/lib/kestrelmoor-agent");
  EXPECT_EQ(cfg.SpoolMaxBytes, 64 << 20);
  EXPECT_EQ(cfg.path, "");
}

TEST(ParseConfigTest, AppliesLines) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(Config&)> want;  // changes from the defaults
  };
  const std::vector<Case> cases = {
      {"empty file", "", [](Config&) {}},
      {"blank and comment lines only", "\n   \n# comment\n\t# indented\n", [](Config&) {}},
      {"dash items, indented or not", "web_roots:\n  - /srv/a\n- /srv/b\n",
       [](Config& c) {
         c.WebRoots = {"/srv/a", "/srv/b"};
       }},
      {"bracket list with quotes", "web_roots: [/srv/a, \"/srv/b\", '/srv/c']\n",
       [](Config& c) {
         c.WebRoots = {"/srv/a", "/srv/b", "/srv/c"};
       }},
      {"empty bracket list", "web_roots: []\n", [](Config&) {}},
      {"bracket list with blank pieces", "web_roots: [ , /srv/a , ,]\n", [](Config& c) { c.WebRoots = {"/srv/a"}; }},
      {"bracket list with an empty quoted piece", "web_roots: [\"\", /a]\n", [](Config& c) { c.WebRoots = {"/a"}; }},
      {"nested brackets trimmed", "web_roots: [[/a, /b]]\n",
       [](Config& c) {
         c.WebRoots = {"/a", "/b"};
       }},
      {"bracket list has no quoting", "web_roots: [\"/a,b\"]\n",
       [](Config& c) {
         c.WebRoots = {"\"/a", "b\""};
       }},
      {"scalar list value, repeated", "web_roots: /a\nweb_roots: /b\n",
       [](Config& c) {
         c.WebRoots = {"/a", "/b"};
       }},
      {"all forms collect in file order", "web_roots: /a\nweb_roots: [/b, /c]\nweb_roots:\n- /d\n",
       [](Config& c) {
         c.WebRoots = {"/a", "/b", "/c", "/d"};
       }},
      {"lone dash appends an empty entry", "web_roots:\n-\n", [](Config& c) { c.WebRoots = {""}; }},
      {"quoted dash item", "web_roots:\n - \"/srv/my site\"\n - '/x'\n",
       [](Config& c) {
         c.WebRoots = {"/srv/my site", "/x"};
       }},
      {"blank and comment lines keep the list", "web_roots:\n\n# the sites\n  - /a\n\n  - /b\n",
       [](Config& c) {
         c.WebRoots = {"/a", "/b"};
       }},
      {"a second list key takes over", "web_roots:\n- /a\nweb_root_exclude:\n- /a/cache\n- /a/tmp\n",
       [](Config& c) {
         c.WebRoots = {"/a"};
         c.WebRootExclude = {"/a/cache", "/a/tmp"};
       }},
      {"an empty scalar key with no items is harmless", "token:\nurl:\nFoo:\n", [](Config&) {}},
      {"an unknown key with no list piece is harmless", "Foo: [ , ]\n", [](Config&) {}},
      {"url trailing slashes removed", "url: https://example.com:8443/base///\n",
       [](Config& c) { c.URL = "https://example.com:8443/base"; }},
      {"value keeps its colons", "url: \"http://localhost:8080\"\n",
       [](Config& c) { c.URL = "http://localhost:8080"; }},
      {"scalar keeps the last value", "token: one\ntoken: two\n", [](Config& c) { c.Token = "two"; }},
      {"value and key trimmed", "  token  :   abc  \t\n", [](Config& c) { c.Token = "abc"; }},
      {"token and state_dir unchanged", "token: a/b/\nstate_dir: /var/x/\n",
       [](Config& c) {
         c.Token = "a/b/";
         c.StateDir = "/var/x/";
       }},
      {"hash in double quotes", "token: \"ab # c\"\n", [](Config& c) { c.Token = "ab # c"; }},
      {"hash right after a character", "token: ab#c\n", [](Config& c) { c.Token = "ab#c"; }},
      {"hash after a space", "token: abc # comment\n", [](Config& c) { c.Token = "abc"; }},
      {"hash after a tab", "token: abc\t# comment\n", [](Config& c) { c.Token = "abc"; }},
      {"apostrophe opens a quoted stretch", "state_dir: /it's # not a comment\n",
       [](Config& c) { c.StateDir = "/it's # not a comment"; }},
      {"only one pair of quotes removed", "token: \"\"x\"\"\n", [](Config& c) { c.Token = "\"x\""; }},
      {"mismatched quotes stay", "token: \"abc'\n", [](Config& c) { c.Token = "\"abc'"; }},
      {"a single quote character stays", "token: '\n", [](Config& c) { c.Token = "'"; }},
      {"sample interval in seconds", "sample_interval: 90\n", [](Config& c) { c.SampleInterval = 90 * kSecond; }},
      {"sample interval in duration form", "sample_interval: 1m30s\n",
       [](Config& c) { c.SampleInterval = 90 * kSecond; }},
      {"zero parses, validation decides", "sample_interval: 0\n", [](Config& c) { c.SampleInterval = 0; }},
      {"every duration key",
       "heartbeat_interval: 2m\nrollup_interval: '1h'\nevent_min_gap: 15s\n"
       "setuid_interval: 12h\nweb_root_interval: 30m\n",
       [](Config& c) {
         c.HeartbeatInterval = 2 * kMinute;
         c.RollupInterval = kHour;
         c.EventGap = 15 * kSecond;
         c.SetuidInterval = 12 * kHour;
         c.WebRootInterval = 30 * kMinute;
       }},
      {"file limit with a sign", "web_root_max_files: +500\n", [](Config& c) { c.WebRootMaxFiles = 500; }},
      {"spool bound", "spool_max_bytes: 1048576\n", [](Config& c) { c.SpoolMaxBytes = 1048576; }},
      {"command lines as the program", "command_lines: program\n",
       [](Config& c) { c.CommandLines = CommandLineForm::kProgram; }},
      {"command lines back to redacted, quoted", "command_lines: program\ncommand_lines: \"redacted\"\n",
       [](Config&) {}},
      {"CR LF line ends", "token: abc\r\nweb_roots:\r\n  - /a\r\n\r\nurl: https://x.example/\r\n",
       [](Config& c) {
         c.Token = "abc";
         c.WebRoots = {"/a"};
         c.URL = "https://x.example";
       }},
      {"last line without line end", "token: abc", [](Config& c) { c.Token = "abc"; }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config got = DefaultConfig();
    auto parsed = got.parse(tc.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    Config want = DefaultConfig();
    tc.want(want);
    EXPECT_EQ(AllFields(got), AllFields(want));
  }
}

TEST(ParseConfigTest, RejectsBadLines) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"- /srv/a\n", "line 1: list item without a key"},
      {"-\n", "line 1: list item without a key"},
      {"web_roots:\n- /a\ntoken: abc\n- /b\n", "line 4: list item without a key"},
      {"web_roots: [/a]\n- /b\n", "line 2: list item without a key"},
      {": \n- /a\n", "line 2: list item without a key"},
      {"token abc\n", "line 1: expected `key: value`"},
      {"-x\n", "line 1: expected `key: value`"},
      {"\n# comment\nfoo: 1\n", "line 3: unknown key \"foo\""},
      {"Token: abc\n", "line 1: unknown key \"Token\""},
      {": abc\n", "line 1: unknown key \"\""},
      {"a\"b: 1\n", "line 1: unknown key \"a\\\"b\""},
      {"Foo:\n\n  - x\n", "line 3: unknown key \"Foo\""},
      {"sample_interval: 1e3\n", "line 1: sample_interval: time: unknown unit \"e\" in duration \"1e3\""},
      {"event_min_gap: 1.5\n", "line 1: event_min_gap: time: missing unit in duration \"1.5\""},
      {"heartbeat_interval: [5x]\n", "line 1: heartbeat_interval: time: unknown unit \"x\" in duration \"5x\""},
      {"setuid_interval: \"\"\n", "line 1: setuid_interval: time: invalid duration \"\""},
      {"web_root_max_files: 0\n", "line 1: web_root_max_files: \"0\""},
      {"spool_max_bytes: 0\n", "line 1: spool_max_bytes: \"0\""},
      {"spool_max_bytes: 64MiB\n", "line 1: spool_max_bytes: \"64MiB\""},
      {"web_root_max_files: -3\n", "line 1: web_root_max_files: \"-3\""},
      {"web_root_max_files: many\n", "line 1: web_root_max_files: \"many\""},
      {"web_root_max_files: 1.5\n", "line 1: web_root_max_files: \"1.5\""},
      {"web_root_max_files: +-5\n", "line 1: web_root_max_files: \"+-5\""},
      {"web_root_max_files: 99999999999999999999\n", "line 1: web_root_max_files: \"99999999999999999999\""},
      {"web_root_max_files: 5\x01\n", "line 1: web_root_max_files: \"5\\x01\""},
      {"token: a\ntoken: b\nbogus: 1\ntoken: c\n", "line 3: unknown key \"bogus\""},
      {"command_lines: Program\n", "line 1: command_lines must be redacted or program (got \"Program\")"},
      {"command_lines: ''\n", "line 1: command_lines must be redacted or program (got \"\")"},
      {"command_lines: [program, full]\n", "line 1: command_lines must be redacted or program (got \"full\")"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    Config cfg = DefaultConfig();
    auto parsed = cfg.parse(tc.text);
    if (tc.error.empty()) {
      EXPECT_TRUE(parsed.has_value());
      continue;
    }
    EXPECT_THAT(parsed, ErrorText(tc.error));
    EXPECT_THAT(parsed, ErrorOfKind(ErrorKind::kInvalid));
  }
}

TEST(ParseConfigTest, StopsAtTheFirstError) {
  Config cfg = DefaultConfig();
  EXPECT_THAT(cfg.parse("token: a\nfoo: 1\ntoken: b\n"), ErrorText("line 2: unknown key \"foo\""));
  EXPECT_EQ(cfg.Token, "a");
}

TEST(ParseConfigTest, LineLimitCountsTheLineEnd) {
  // The limit holds a line together with its line end: 65,535 bytes fit.
  std::string fits = "token: " + std::string(kLineLimit - 1 - 7, 'a');
  Config cfg = DefaultConfig();
  ASSERT_TRUE(cfg.parse(fits + "\n").has_value());
  EXPECT_EQ(cfg.Token.size(), kLineLimit - 8);
  ASSERT_TRUE(cfg.parse(fits).has_value());

  auto too_long = cfg.parse("token: x\n" + fits + "a\ntoken: y\n");
  EXPECT_THAT(too_long, ErrorText("line too long"));
  EXPECT_THAT(too_long, ErrorOfKind(ErrorKind::kInvalid));
  EXPECT_THAT(cfg.parse("# " + std::string(kLineLimit, '#')), ErrorText("line too long"));
}

TEST(StripCommentTest, CutsOnlyRealComments) {
  struct Case {
    std::string line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"#", ""},
      {"# whole line", ""},
      {"key: value # note", "key: value "},
      {"key: value\t# note", "key: value\t"},
      {"key: value#note", "key: value#note"},
      {"key: a#b # note", "key: a#b "},
      {"key: \"a # b\"", "key: \"a # b\""},
      {"key: \"a # b\" # note", "key: \"a # b\" "},
      {"key: 'a # b' # note", "key: 'a # b' "},
      {"key: 'a \" # b' # note", "key: 'a \" # b' "},
      {"key: it's # not cut", "key: it's # not cut"},
      {"key: it's a 'test' # cut?", "key: it's a 'test' # cut?"},
      {"key: \"x\" 'y' # note", "key: \"x\" 'y' "},
      {"ke\"y: v # not cut", "ke\"y: v # not cut"},
      {"  # indented", "  "},
      {"key: v #", "key: v "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.line);
    EXPECT_EQ(stripComment(tc.line), tc.want);
  }
}

TEST(ParseDurationTest, Accepts) {
  struct Case {
    std::string text;
    Duration want;
  };
  const std::vector<Case> cases = {
      {"90", 90 * kSecond},
      {"+90", 90 * kSecond},
      {"-5", -5 * kSecond},
      {"0", 0},
      {"-0", 0},
      {"007", 7 * kSecond},
      {"1m30s", 90 * kSecond},
      {"1.5h", 90 * kMinute},
      {"-5s", -5 * kSecond},
      {"+5s", 5 * kSecond},
      {".5s", 500 * kMillisecond},
      {"5.s", 5 * kSecond},
      {"0s", 0},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond + 5 * kMicrosecond + 6},
      {"3\u00b5s", 3 * kMicrosecond},  // micro sign
      {"3\u03bcs", 3 * kMicrosecond},  // Greek mu
      {"1.5us", 1500},
      {"2h45m", 165 * kMinute},
      {"1s1s", 2 * kSecond},
      {"0.000000001s", 1},
      {"1.0000000000000000000000001s", kSecond},  // digits past the precision are dropped
      {"9223372036", 9223372036 * kSecond},
      {"-9223372036", -9223372036 * kSecond},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto got = parseDuration(tc.text);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(ParseDurationTest, Rejects) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "time: invalid duration \"\""},
      {"1e3", "time: unknown unit \"e\" in duration \"1e3\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"1m30", "time: missing unit in duration \"1m30\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"+", "time: invalid duration \"+\""},
      {"+-5", "time: invalid duration \"+-5\""},
      {"--5s", "time: invalid duration \"--5s\""},
      {" 5s", "time: invalid duration \" 5s\""},
      {"5 s", "time: unknown unit \" s\" in duration \"5 s\""},
      {"5S", "time: unknown unit \"S\" in duration \"5S\""},
      {"5sec", "time: unknown unit \"sec\" in duration \"5sec\""},
      {"1h\n", "time: unknown unit \"h\\n\" in duration \"1h\\n\""},
      {"1\xffs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
      {"9223372037", "time: invalid duration \"9223372037\""},  // seconds beyond the nanosecond range
      {"-9223372037", "time: invalid duration \"-9223372037\""},
      {"99999999999999999999", "time: invalid duration \"99999999999999999999\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"99999999999999999999ns", "time: invalid duration \"99999999999999999999ns\""},
      {"2562047h2562047h", "time: invalid duration \"2562047h2562047h\""},
      {"-2562047h2562047h", "time: invalid duration \"-2562047h2562047h\""},
      {"-9223372036854775808ns1ns", "time: invalid duration \"-9223372036854775808ns1ns\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto got = parseDuration(tc.text);
    EXPECT_THAT(got, ErrorText(tc.error));
    EXPECT_THAT(got, ErrorOfKind(ErrorKind::kInvalid));
  }
}

TEST(ValidateTest, ChecksRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"defaults with a token", [](Config&) {}, ""},
      {"token missing", [](Config& c) { c.Token = ""; }, "token is missing"},
      {"token missing comes first",
       [](Config& c) {
         c.Token = "";
         c.URL = "bogus";
         c.SampleInterval = 0;
       },
       "token is missing"},
      {"token with every allowed character", [](Config& c) { c.Token = "AZaz09-_"; }, ""},
      {"token with a dot", [](Config& c) { c.Token = "abc.def"; }, "token has unexpected characters"},
      {"token with a space", [](Config& c) { c.Token = "abc def"; }, "token has unexpected characters"},
      {"token with a non-ASCII letter", [](Config& c) { c.Token = "t\u00f6ken"; }, "token has unexpected characters"},
      {"token with a line end", [](Config& c) { c.Token = "abc\n"; }, "token has unexpected characters"},
      {"token still the example's placeholder", [](Config& c) { c.Token = "REPLACE-WITH-YOUR-TOKEN"; },
       "token: still the example placeholder; set the token given by the server"},
      {"token holding the placeholder", [](Config& c) { c.Token = "x_REPLACE-WITH-YOUR-TOKEN-2"; },
       "token: still the example placeholder; set the token given by the server"},
      {"placeholder with other letters is a token", [](Config& c) { c.Token = "replace-with-your-token"; }, ""},
      {"token before url",
       [](Config& c) {
         c.Token = "a+b";
         c.URL = "bogus";
       },
       "token has unexpected characters"},
      {"url before durations",
       [](Config& c) {
         c.URL = "http://example.com";
         c.SampleInterval = 0;
       },
       "url must be https:// (got \"http://example.com\")"},
      {"sample zero", [](Config& c) { c.SampleInterval = 0; }, "sample_interval must be between 5s and 10m"},
      {"sample negative", [](Config& c) { c.SampleInterval = -kMinute; }, "sample_interval must be between 5s and 10m"},
      {"sample just under 5s", [](Config& c) { c.SampleInterval = 5 * kSecond - 1; },
       "sample_interval must be between 5s and 10m"},
      {"sample 5s", [](Config& c) { c.SampleInterval = 5 * kSecond; }, ""},
      {"sample 10m",
       [](Config& c) {
         c.SampleInterval = 10 * kMinute;
         c.HeartbeatInterval = 10 * kMinute;
       },
       ""},
      {"sample over 10m",
       [](Config& c) {
         c.SampleInterval = 10 * kMinute + 1;
         c.HeartbeatInterval = 10 * kMinute;
       },
       "sample_interval must be between 5s and 10m"},
      {"sample before heartbeat",
       [](Config& c) {
         c.SampleInterval = 0;
         c.HeartbeatInterval = 0;
       },
       "sample_interval must be between 5s and 10m"},
      {"heartbeat shorter than the default sample", [](Config& c) { c.HeartbeatInterval = 30 * kSecond; },
       "heartbeat_interval must be between 30s and 10m, and not shorter than sample_interval"},
      {"heartbeat 30s with sample 30s",
       [](Config& c) {
         c.SampleInterval = 30 * kSecond;
         c.HeartbeatInterval = 30 * kSecond;
       },
       ""},
      {"heartbeat under 30s",
       [](Config& c) {
         c.SampleInterval = 5 * kSecond;
         c.HeartbeatInterval = 30 * kSecond - 1;
       },
       "heartbeat_interval must be between 30s and 10m, and not shorter than sample_interval"},
      {"heartbeat 10m", [](Config& c) { c.HeartbeatInterval = 10 * kMinute; }, ""},
      {"heartbeat over 10m", [](Config& c) { c.HeartbeatInterval = 10 * kMinute + 1; },
       "heartbeat_interval must be between 30s and 10m, and not shorter than sample_interval"},
      {"rollup shorter than heartbeat", [](Config& c) { c.RollupInterval = 5 * kMinute - 1; },
       "rollup_interval must be between heartbeat_interval and 1h"},
      {"rollup equal to heartbeat", [](Config& c) { c.RollupInterval = 5 * kMinute; }, ""},
      {"rollup 1h", [](Config& c) { c.RollupInterval = kHour; }, ""},
      {"rollup over 1h", [](Config& c) { c.RollupInterval = kHour + 1; },
       "rollup_interval must be between heartbeat_interval and 1h"},
      {"event gap under 10s", [](Config& c) { c.EventGap = 10 * kSecond - 1; },
       "event_min_gap must be between 10s and 10m"},
      {"event gap 10s", [](Config& c) { c.EventGap = 10 * kSecond; }, ""},
      {"event gap 10m", [](Config& c) { c.EventGap = 10 * kMinute; }, ""},
      {"event gap over 10m", [](Config& c) { c.EventGap = 10 * kMinute + 1; },
       "event_min_gap must be between 10s and 10m"},
      {"setuid under 1m", [](Config& c) { c.SetuidInterval = kMinute - 1; }, "setuid_interval must be at least 1m"},
      {"setuid 1m", [](Config& c) { c.SetuidInterval = kMinute; }, ""},
      {"setuid before web root interval",
       [](Config& c) {
         c.SetuidInterval = 0;
         c.WebRootInterval = 0;
       },
       "setuid_interval must be at least 1m"},
      {"web root interval under 1m", [](Config& c) { c.WebRootInterval = kMinute - 1; },
       "web_root_interval must be at least 1m"},
      {"web root interval 1m", [](Config& c) { c.WebRootInterval = kMinute; }, ""},
      {"absolute web roots",
       [](Config& c) {
         c.WebRoots = {"/srv/a", "/"};
       },
       ""},
      {"relative web root",
       [](Config& c) {
         c.WebRoots = {"/srv/a", "srv/b"};
       },
       "web_roots: \"srv/b\" is not an absolute path"},
      {"empty web root", [](Config& c) { c.WebRoots = {""}; }, "web_roots: \"\" is not an absolute path"},
      {"first bad web root",
       [](Config& c) {
         c.WebRoots = {"/a", " /b", "c"};
       },
       "web_roots: \" /b\" is not an absolute path"},
      {"web root quoted", [](Config& c) { c.WebRoots = {"a\"b\n"}; },
       "web_roots: \"a\\\"b\\n\" is not an absolute path"},
      {"unchecked fields",
       [](Config& c) {
         c.StateDir = "relative";
         c.WebRootExclude = {"", "relative"};
       },
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg = ValidConfig();
    tc.change(cfg);
    auto valid = cfg.Validate();
    if (tc.error.empty()) {
      EXPECT_TRUE(valid.has_value()) << valid.error().text();
    } else {
      EXPECT_THAT(valid, ErrorText(tc.error));
      EXPECT_THAT(valid, ErrorOfKind(ErrorKind::kInvalid));
    }
  }
}

TEST(ValidateTest, URLRules) {
  enum Want { kOK, kNotValid, kNotHTTPS };
  struct Case {
    std::string url;
    Want want;
  };
  const std::vector<Case> cases = {
      {"https://ingest.example.com", kOK},
      {"https://example.com:8443/base?x=1#top", kOK},
      {"HTTPS://Example.COM", kOK},
      {"https://user:secret@example.com", kOK},
      {"https://a@b@example.com", kOK},  // userinfo ends at the last "@"
      {"https://example.com:", kOK},     // an empty port is allowed
      {"https://m\u00fcnchen.example", kOK},
      {"https://a_b~c.example", kOK},
      {"https://ex%41mple.com", kOK},
      {"https://[2001:db8::1]:443/x", kOK},
      {"https://[zzz]", kOK},  // a bracketed literal is only checked for loopback
      {"https://example.com/a b", kOK},
      {"http://localhost", kOK},
      {"http://localhost:8080/", kOK},
      {"HTTP://localhost", kOK},
      {"http://127.0.0.1", kOK},
      {"http://127.10.20.30:9000/path", kOK},
      {"http://user@127.0.0.1", kOK},
      {"http://[::1]", kOK},
      {"http://[::1]:8080", kOK},
      {"http://[0:0:0:0:0:0:0:1]", kOK},
      {"http://[::1%25lo]:8080", kOK},
      {"http://[::ffff:127.0.0.1]", kOK},
      {"http://[::ffff:7f00:1]", kOK},
      {"http://10.0.0.5", kNotHTTPS},
      {"http://192.168.1.10:8080", kNotHTTPS},
      {"http://128.0.0.1", kNotHTTPS},
      {"http://127.0.0.256", kNotHTTPS},
      {"http://127.1", kNotHTTPS},
      {"http://0x7f.0.0.1", kNotHTTPS},
      {"http://LOCALHOST", kNotHTTPS},
      {"http://localhost.example.com", kNotHTTPS},
      {"http://[::2]", kNotHTTPS},
      {"http://[fe80::1]", kNotHTTPS},
      {"http://[::ffff:10.0.0.1]", kNotHTTPS},
      {"http://[127.0.0.1]", kNotHTTPS},
      {"http://[localhost]", kNotHTTPS},
      {"http://example.com", kNotHTTPS},
      {"ftp://example.com", kNotHTTPS},
      {"ftp://localhost", kNotHTTPS},
      {"httpx://localhost", kNotHTTPS},
      {"https+x://example.com", kNotHTTPS},
      {"", kNotValid},
      {"example.com", kNotValid},
      {"example.com:443", kNotValid},
      {"//example.com", kNotValid},
      {"/just/a/path", kNotValid},
      {"https://", kNotValid},
      {"https:///x", kNotValid},
      {"https://:443", kNotValid},
      {"https://user@", kNotValid},
      {"https://[]", kNotValid},
      {"https:example.com", kNotValid},
      {"https:/example.com", kNotValid},
      {"https://?x", kNotValid},
      {"://example.com", kNotValid},
      {"1https://example.com", kNotValid},
      {"ht tp://example.com", kNotValid},
      {"https://exa mple.com", kNotValid},
      {"https://a<b.com", kNotValid},
      {"https://a\"b.com", kNotValid},
      {"https://a{b}.com", kNotValid},
      {"https://a\\b.com", kNotValid},
      {"https://a^b.com", kNotValid},
      {"https://a`b.com", kNotValid},
      {"https://a|b.com", kNotValid},
      {"https://::1", kNotValid},
      {"https://ex%zzmple.com", kNotValid},
      {"https://ex%4", kNotValid},
      {"https://example.com:abc", kNotValid},
      {"https://example.com:-1", kNotValid},
      {"https://[::1", kNotValid},
      {"https://[::1]x", kNotValid},
      {"https://[::1]:x", kNotValid},
      {"https://[::1 ]", kNotValid},
      {"https://a b@example.com", kNotValid},
      {"https://example.com/%zz", kNotValid},
      {"https://example.com#%zz", kNotValid},
      {"https://example.com/\x01", kNotValid},
      {"https://example.com\x7f", kNotValid},
      {"https://example.com\n", kNotValid},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    Config cfg = ValidConfig();
    cfg.URL = tc.url;
    auto valid = cfg.Validate();
    switch (tc.want) {
      case kOK: EXPECT_TRUE(valid.has_value()) << valid.error().text(); break;
      case kNotValid: EXPECT_THAT(valid, ErrorText("url " + Quote(tc.url) + " is not valid")); break;
      case kNotHTTPS: EXPECT_THAT(valid, ErrorText("url must be https:// (got " + Quote(tc.url) + ")")); break;
    }
  }
}

TEST(ValidateTest, URLMessagesQuoteTheValue) {
  Config cfg = ValidConfig();
  cfg.URL = "https://a\"b\n";
  EXPECT_THAT(cfg.Validate(), ErrorText("url \"https://a\\\"b\\n\" is not valid"));
  cfg.URL = "ftp://example.com";
  EXPECT_THAT(cfg.Validate(), ErrorText("url must be https:// (got \"ftp://example.com\")"));
}

TEST(EndpointTest, AppendsTheReportPath) {
  EXPECT_EQ(DefaultConfig().Endpoint(), "https://ingest.kestrelmoor.com/api/agent/v1/report");

  Config cfg = DefaultConfig();
  ASSERT_TRUE(cfg.parse("url: https://example.com:8443/base///\n").has_value());
  EXPECT_EQ(cfg.Endpoint(), "https://example.com:8443/base/api/agent/v1/report");
  ASSERT_TRUE(cfg.parse("url: http://localhost:8080/\n").has_value());
  EXPECT_EQ(cfg.Endpoint(), "http://localhost:8080/api/agent/v1/report");
}

// Clears the token variable for one test, which may set it, and puts the old value back.
class LoadConfigTest : public ::testing::Test {
 protected:
  static void SetToken(const char* value) { setenv("KESTRELMOOR_AGENT_TOKEN", value, 1); }

  ScopedEnv token_{"KESTRELMOOR_AGENT_TOKEN", std::nullopt};
  TempDir dir_;
};

TEST_F(LoadConfigTest, ReadsAValidFile) {
  std::string path = dir_.Write("agent.yaml",
                                "# agent settings\n"
                                "token: \"abc_123\"\n"
                                "url: https://example.com/  # trailing slash\n"
                                "sample_interval: 30\n"
                                "heartbeat_interval: 1m\n"
                                "web_roots:\n"
                                "  - /srv/www\n"
                                "web_root_exclude: [/srv/www/cache]\n");
  auto cfg = LoadConfig(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->path, path);
  EXPECT_EQ(cfg->Token, "abc_123");
  EXPECT_EQ(cfg->URL, "https://example.com");
  EXPECT_EQ(cfg->SampleInterval, 30 * kSecond);
  EXPECT_EQ(cfg->HeartbeatInterval, kMinute);
  EXPECT_EQ(cfg->WebRoots, std::vector<std::string>{"/srv/www"});
  EXPECT_EQ(cfg->WebRootExclude, std::vector<std::string>{"/srv/www/cache"});
}

TEST_F(LoadConfigTest, CRLFFileReadsLikeLF) {
  const std::string lf = "token: abc\nweb_roots:\n  - /srv/a\n\n# note\nurl: https://example.com/\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto from_lf = LoadConfig(dir_.Write("lf.yaml", lf));
  auto from_crlf = LoadConfig(dir_.Write("crlf.yaml", crlf));
  ASSERT_TRUE(from_lf.has_value()) << from_lf.error().text();
  ASSERT_TRUE(from_crlf.has_value()) << from_crlf.error().text();
  from_crlf->path = from_lf->path;
  EXPECT_EQ(AllFields(*from_crlf), AllFields(*from_lf));
}

TEST_F(LoadConfigTest, MissingFile) {
  std::string path = dir_.Path("absent.yaml");
  auto cfg = LoadConfig(path);
  EXPECT_THAT(cfg, ErrorOfKind(ErrorKind::kNotFound));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_THAT(cfg.error().text(), HasSubstr(path));
}

TEST_F(LoadConfigTest, NamedPipeIsRefusedWithoutWaiting) {
  const std::string path = dir_.Path("agent.yaml");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_THAT(LoadConfig(path), ErrorText("open " + path + ": not a regular file"));
  EXPECT_THAT(LoadConfig("/dev/zero"), ErrorOfKind(ErrorKind::kNotRegular));
}

TEST_F(LoadConfigTest, UnreadableFile) {
  chmod(dir_.path().c_str(), 0755);
  std::string path = dir_.Write("secret.yaml", "token: abc\n", 0000);
  int outcome = testing::RunUnprivileged([&] {
    auto cfg = LoadConfig(path);
    if (cfg.has_value()) return 1;
    if (cfg.error().kind() != ErrorKind::kPermissionDenied) return 2;
    return cfg.error().text().find(path) == std::string::npos ? 3 : 0;
  });
  EXPECT_EQ(outcome, 0);
}

TEST_F(LoadConfigTest, ParseErrorsCarryPathAndLine) {
  SetToken("abc");  // parse errors come before the token is looked at
  std::string path = dir_.Write("agent.yaml", "token: abc\n\nfoo: 1\n");
  auto cfg = LoadConfig(path);
  EXPECT_THAT(cfg, ErrorText(path + ": line 3: unknown key \"foo\""));
  EXPECT_THAT(cfg, ErrorOfKind(ErrorKind::kInvalid));

  path = dir_.Write("long.yaml", "token: abc\n" + std::string(kLineLimit, 'x') + "\n");
  EXPECT_THAT(LoadConfig(path), ErrorText(path + ": line too long"));
}

TEST_F(LoadConfigTest, ParseErrorComesBeforeValidation) {
  std::string path = dir_.Write("agent.yaml", "sample_interval: 1e3\n");  // and no token
  EXPECT_THAT(LoadConfig(path),
              ErrorText(path + ": line 1: sample_interval: time: unknown unit \"e\" in duration \"1e3\""));
}

TEST_F(LoadConfigTest, ValidationErrorsCarryNoPath) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"url: https://example.com\n", "token is missing"},
      {"token: abc.def\n", "token has unexpected characters"},
      {"token: \"abc def\"\n", "token has unexpected characters"},
      {"token: abc\nsample_interval: 0\n", "sample_interval must be between 5s and 10m"},
      {"token: abc\nheartbeat_interval: 30s\n",
       "heartbeat_interval must be between 30s and 10m, and not shorter than sample_interval"},
      {"token: abc\nweb_roots:\n  -\n", "web_roots: \"\" is not an absolute path"},
      {"token: abc\nurl: example.com\n", "url \"example.com\" is not valid"},
      {"token: abc\nurl: http://10.0.0.1:8080\n", "url must be https:// (got \"http://10.0.0.1:8080\")"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto cfg = LoadConfig(dir_.Write("agent.yaml", tc.text));
    EXPECT_THAT(cfg, ErrorText(tc.error));
    EXPECT_THAT(cfg, ErrorOfKind(ErrorKind::kInvalid));
  }
}

TEST_F(LoadConfigTest, TokenFromEnvironment) {
  struct Case {
    const char* name;
    std::string text;
    const char* env;  // nullptr: unset
    std::string token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"file without token, variable set", "url: https://example.com\n", "env_token", "env_token", ""},
      {"variable replaces the file's token", "token: file_token\n", "env_token", "env_token", ""},
      {"variable replaces even a bad token", "token: bad.token\n", "env_token", "env_token", ""},
      {"variable replaces the example's placeholder", "token: REPLACE-WITH-YOUR-TOKEN\n", "env_token", "env_token", ""},
      {"empty variable keeps the file's token", "token: file_token\n", "", "file_token", ""},
      {"empty variable and no token", "url: https://example.com\n", "", "", "token is missing"},
      {"unset variable keeps the file's token", "token: file_token\n", nullptr, "file_token", ""},
      {"variable with a dot", "token: file_token\n", "abc.def", "", "token has unexpected characters"},
      {"variable with a space", "token: file_token\n", "abc def", "", "token has unexpected characters"},
      {"variable is not trimmed", "token: file_token\n", " abc", "", "token has unexpected characters"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.env != nullptr) {
      SetToken(tc.env);
    } else {
      unsetenv("KESTRELMOOR_AGENT_TOKEN");
    }
    auto cfg = LoadConfig(dir_.Write("agent.yaml", tc.text));
    if (tc.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
      EXPECT_EQ(cfg->Token, tc.token);
    } else {
      EXPECT_THAT(cfg, ErrorText(tc.error));
    }
  }
}

}  // namespace
}  // namespace agent
