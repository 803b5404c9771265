/*
 * Tests the logger's pure parts. LevelOf is tried on one line of each kind the agent writes.
 * EscapeLogText is tried on text that could break, forge or hide a line. IsJournalStream is tried
 * on "device:inode" strings. The start, skipped, daily, stop and lost lines and kHangupLine come
 * from their builders in the service code, so these cases follow that code's wording.
 */
#include "log.h"

#include <gtest/gtest.h>

#include "config.h"
#include "service.h"
#include "service_signals.h"

namespace agent {
namespace {

// One line of each kind the agent logs, as the code writes it.
TEST(LevelOfTest, EveryKindOfLine) {
  // One count in LostReports is set before LostLine builds its line from it.
  Config cfg = DefaultConfig();
  LostReports lost;
  lost.expired = 2;
  // The first matching pattern wins. "report not delivered, held in memory only" is decided by the
  // earlier "report not delivered, *". "2 reports held in memory now kept in the spool" matches no
  // pattern and stays information. "entries*" lets "cut at 50 entries each: 12 left out" match.
  const struct {
    std::string line;
    LogLevel level;
  } cases[] = {
      {StartLine(cfg, 0), LogLevel::kInfo},
      {SkippedLine({"web_roots_not_configured"}), LogLevel::kInfo},
      {DailyLine(3, 400), LogLevel::kInfo},
      {StopLine(3, 400), LogLevel::kInfo},
      {"disk /mnt/data answers again", LogLevel::kInfo},
      {"2 reports held in memory now kept in the spool", LogLevel::kInfo},
      {"config: /etc/kestrelmoor-agent.yaml: line 3: unknown key \"foo\"", LogLevel::kError},
      {"config: token is missing", LogLevel::kError},
      {"signals: signalfd: too many open files", LogLevel::kError},
      {"ticker: timerfd_create: no such device", LogLevel::kError},
      {"encode report: deflate failed", LogLevel::kError},
      {"report not delivered, kept in the spool (3 queued): retry later: HTTP 503", LogLevel::kWarning},
      {"report not delivered, held in memory only (1 queued): retry later: HTTP 503", LogLevel::kWarning},
      {"report dropped: report refused (HTTP 400)", LogLevel::kWarning},
      {"report dropped: token rejected (HTTP 401): check the token in /etc/kestrelmoor-agent.yaml", LogLevel::kWarning},
      {"report held in memory only (2 queued): open /var/lib/x: no space left on device", LogLevel::kWarning},
      {"spool over spool_max_bytes (65536 bytes): dropped the 3 oldest reports", LogLevel::kWarning},
      {LostLine(lost), LogLevel::kWarning},
      {"state directory /var/lib/kestrelmoor-agent cannot be written (open: read-only file system): the inventory",
       LogLevel::kWarning},
      {"spool directory /var/lib/kestrelmoor-agent/spool cannot be written (x): reports will be held in memory only",
       LogLevel::kWarning},
      {"spool entry /var/lib/kestrelmoor-agent/spool/1.json.gz is not a regular file: removed", LogLevel::kWarning},
      {"state file /var/lib/kestrelmoor-agent/webroot.json is not a regular file: removed", LogLevel::kWarning},
      {"disk /mnt/data did not answer within 2s: left out of the disks until it does", LogLevel::kWarning},
      {"sample took 3.1s, more than half the sample interval (slowest step: disks 2s)", LogLevel::kWarning},
      {"web-root scan stuck for 30s at /var/www/x: abandoned, not finished", LogLevel::kWarning},
      {"setuid scan cut at its entry budget, not finished: /tmp", LogLevel::kWarning},
      {"ssh key list cut at 200 entries: 57 left out", LogLevel::kWarning},
      {"web-root change lists cut at 50 entries each: 12 left out", LogLevel::kWarning},
      {kHangupLine, LogLevel::kWarning},
      {"authorized keys file /home/a/.ssh/authorized_keys refused, not read: a symbolic link", LogLevel::kWarning},
  };
  // Every case must also pass through EscapeLogText unchanged, so the agent's own wording must
  // never contain a byte that would be escaped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(LevelOf(c.line), c.level);
    // Ordinary text is written as it is.
    EXPECT_EQ(EscapeLogText(c.line), c.line);
  }
}

TEST(EscapeLogTextTest, OnlyWhatCouldForgeOrHideIsEscaped) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string text, escaped;
  } cases[] = {
      {"plain", "disk /mnt/data answers again", "disk /mnt/data answers again"},
      {"quotes and punctuation", "unknown key \"foo\" 'x' <6> %s {}", "unknown key \"foo\" 'x' <6> %s {}"},
      {"printable UTF-8", "/srv/www/caf\u00e9/\u65e5\u672c/\U0001F600", "/srv/www/caf\u00e9/\u65e5\u672c/\U0001F600"},
      {"newline and a forged level", "at /a\n<0>forged", "at /a\\n<0>forged"},
      {"carriage return", "a\rb", "a\\rb"},
      {"named controls", "\a\b\t\v\f", "\\a\\b\\t\\v\\f"},
      {"escape sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"NUL and DEL", "a\0b\x7f"s, "a\\x00b\\x7f"},
      {"other C0", "\x01\x1f", "\\x01\\x1f"},
      {"backslash", "C:\\x1b", "C:\\\\x1b"},
      {"8-bit CSI as UTF-8", "\u009b31m", "\\u009b31m"},
      {"first and last C1", "\u0080\u009f", "\\u0080\\u009f"},
      {"invisible and line-breaking", "\u00ad\u2028\u2029\ufeff", "\\u00ad\\u2028\\u2029\\ufeff"},
      {"lone 8-bit CSI byte",
       "\x9b"
       "31m",
       "\\x9b31m"},
      {"invalid UTF-8, byte by byte", "\xc3(\xe2\x82 \xff", "\\xc3(\\xe2\\x82 \\xff"},
      {"overlong and surrogate", "\xc0\xaf \xed\xa0\x80", "\\xc0\\xaf \\xed\\xa0\\x80"},
      {"truncated at the end", "ok\xe6\x97", "ok\\xe6\\x97"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeLogText(c.text), c.escaped);
    // What comes out is ordinary text but for its backslashes: escaping it
    // again only doubles them.
    std::string doubled;
    // Builds the expected re-escape by doubling each backslash and copying every other character
    // as it is.
    for (char ch : c.escaped) doubled += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    EXPECT_EQ(EscapeLogText(c.escaped), doubled);
  }
}

// In log.cc the sscanf also reads one character past the inode: trailing text such as "x" makes
// the count 3 and is refused. "8" gives a count of 1, and "" gives none.
TEST(IsJournalStreamTest, MatchesDeviceAndInode) {
  EXPECT_TRUE(IsJournalStream("8:1234", 8, 1234));
  EXPECT_FALSE(IsJournalStream("8:1234", 8, 1235));
  EXPECT_FALSE(IsJournalStream("9:1234", 8, 1234));
  EXPECT_FALSE(IsJournalStream("8:1234x", 8, 1234));
  EXPECT_FALSE(IsJournalStream("8", 8, 1234));
  EXPECT_FALSE(IsJournalStream("", 8, 1234));
}

}  // namespace
}  // namespace agent
