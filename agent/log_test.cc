#include "log.h"

#include <gtest/gtest.h>

#include "config.h"
#include "service.h"
#include "signals.h"

namespace agent {
namespace {

// One line of each kind the agent logs, as the code writes it.
TEST(LevelOfTest, EveryKindOfLine) {
  Config cfg = DefaultConfig();
  LostReports lost;
  lost.expired = 2;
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(LevelOf(c.line), c.level);
  }
}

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
