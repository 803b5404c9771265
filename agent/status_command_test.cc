/*
 * Tests the status subcommand's pure parts: Judge and ExitStatusOf over a table of cases, the unit
 * boundaries of FormatAge, the exact text and the JSON document built from a StatusView, and
 * StillRunning against a fake proc tree written into a TempDir. Each record starts from
 * StatusRecord(kNow), so every expected age follows from its fixed offsets: started 3600 s before
 * kNow, last delivered 120 s before, written and sampled 20 s before, with a heartbeat of 300 s.
 */
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fs.h"
#include "status_command.h"
#include "status_file.h"
#include "test_support.h"

namespace agent {
namespace {

using ::agent::testing::ErrorText;
using ::agent::testing::StatusRecord;
using ::agent::testing::TempDir;

// A fixed clock, so that every age in the expected text comes out exact.
constexpr int64_t kNow = 1800000000;  // 2027-01-15 08:00:00 UTC

ServiceStatus Record() { return StatusRecord(kNow); }

StatusView NeverRan() {
  StatusView view;
  view.stateDir = "/var/lib/km";
  view.now = kNow;
  return view;
}

// The record's heartbeat is 300 s, so the window is 600 s. Delivery 600 s ago still counts as
// delivering and 601 s ago does not, which pins the boundary as inclusive.
TEST(StatusViewTest, StateAndExitStatus) {
  struct Case {
    const char* name;
    bool record;
    bool running;
    int64_t delivered_ago;  // -1: never
    ServiceState want;
    int exit;
  };
  // With no record the case expects kNeverRan, and with a record but no process it expects
  // kStopped. Both map to exit status 3, and only kDelivering maps to 0.
  const Case cases[] = {
      {"no status file", false, false, 0, ServiceState::kNeverRan, 3},
      {"process gone", true, false, 10, ServiceState::kStopped, 3},
      {"delivered lately", true, true, 120, ServiceState::kDelivering, 0},
      {"delivered two heartbeats ago", true, true, 600, ServiceState::kDelivering, 0},
      {"delivered longer ago", true, true, 601, ServiceState::kNotDelivering, 1},
      {"never delivered", true, true, -1, ServiceState::kNotDelivering, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ServiceStatus> record;
    if (c.record) {
      record = Record();
      // A time of 0 is the record's value for never, so -1 maps to 0 and not to kNow + 1.
      record->lastDeliveredAt = c.delivered_ago < 0 ? 0 : kNow - c.delivered_ago;
    }
    const ServiceState state = Judge(record, c.running, kNow);
    EXPECT_EQ(state, c.want);
    EXPECT_EQ(ExitStatusOf(state), c.exit);
  }
}

// Negative ages show as 0s. Each unit is truncated, not rounded: 3599 s is 59m and 86399 s is 23h.
// Days are the largest unit, so 40 days stay 40d.
TEST(StatusViewTest, AgesInTheirLargestUnit) {
  const std::pair<int64_t, const char*> cases[] = {
      {-5, "0s ago"},   {0, "0s ago"},      {59, "59s ago"},   {60, "1m ago"},          {3599, "59m ago"},
      {3600, "1h ago"}, {86399, "23h ago"}, {86400, "1d ago"}, {40 * 86400, "40d ago"},
  };
  for (const auto& [seconds, want] : cases) EXPECT_EQ(FormatAge(seconds), want) << seconds;
}

TEST(StatusViewTest, TextForAPerson) {
  // Record() gives a start 1h ago, a delivery 120 s ago (2m), a sample 20 s ago, an empty spool
  // and no failure, which is exactly the first expected text.
  StatusView view{.state = ServiceState::kDelivering, .record = Record(), .stateDir = "/var/lib/km", .now = kNow};
  EXPECT_EQ(HumanStatus(view),
            "kestrelmoor-agent 1.2.3 is running (pid 4242, started 1h ago) and its reports are getting through.\n"
            "  Started:          2027-01-15 07:00:00 UTC\n"
            "  Last delivered:   2m ago\n"
            "  Last failure:     none\n"
            "  Last sample:      20s ago\n"
            "  Spool:            0 reports, 0 bytes\n"
            "  Lost since start: 0 (0 expired, 0 refused)\n"
            "  State directory:  /var/lib/km\n");

  // A lastDeliveredAt of 0 prints as never. The headline names the window as two heartbeats of 300
  // s, written as 10m0s.
  view.state = ServiceState::kNotDelivering;
  view.record->lastDeliveredAt = 0;
  view.record->lastFailureAt = kNow - 30;
  view.record->lastFailure = "retry later: HTTP 503";
  view.record->spoolReports = 3;
  view.record->spoolBytes = 2048;
  view.record->spoolOldestAt = kNow - 1800;
  // Held-in-memory reports go in parentheses after the spool. With 0 expired and 2 refused, the
  // lost line totals 2.
  view.record->heldInMemory = 1;
  view.record->refused = 2;
  EXPECT_EQ(HumanStatus(view),
            "kestrelmoor-agent 1.2.3 is running (pid 4242, started 1h ago) but its reports are not getting through: "
            "none delivered in the last 10m0s.\n"
            "  Started:          2027-01-15 07:00:00 UTC\n"
            "  Last delivered:   never\n"
            "  Last failure:     30s ago: retry later: HTTP 503\n"
            "  Last sample:      20s ago\n"
            "  Spool:            3 reports, 2048 bytes, oldest 30m ago (1 held in memory only)\n"
            "  Lost since start: 2 (0 expired, 2 refused)\n"
            "  State directory:  /var/lib/km\n");

  // A server's or the system's text cannot write past its line on the terminal.
  view.record->lastFailure = "HTTP 400: \x1b[2J\nkestrelmoor-agent is running";
  // Control characters in the failure text are escaped as \x1b and \n, so the whole text stays on
  // the Last failure line.
  EXPECT_NE(HumanStatus(view).find("  Last failure:     30s ago: HTTP 400: \\x1b[2J\\nkestrelmoor-agent is running\n"),
            std::string::npos);

  // Once stopped, the age shown is that of writtenAt. Now is kNow + 7200 and writtenAt is kNow -
  // 20, giving 7220 s, which FormatAge truncates to 2h.
  view.state = ServiceState::kStopped;
  view.now = kNow + 7200;
  EXPECT_EQ(HumanStatus(view).substr(0, HumanStatus(view).find('\n') + 1),
            "kestrelmoor-agent is not running: pid 4242 is gone. Its last status, written 2h ago:\n");

  // NeverRan carries no record, so the text can only name the state directory.
  view = NeverRan();
  EXPECT_EQ(HumanStatus(view),
            "kestrelmoor-agent has not run with the state directory /var/lib/km: it holds no status.json.\n");
}

TEST(StatusViewTest, JsonForAScript) {
  StatusView view{.state = ServiceState::kNotDelivering, .record = Record(), .stateDir = "/var/lib/km", .now = kNow};
  nlohmann::json doc = nlohmann::json::parse(JsonStatus(view));
  EXPECT_EQ(doc["state"], "not_delivering");
  EXPECT_EQ(doc["running"], true);
  EXPECT_EQ(doc["delivering"], false);
  EXPECT_EQ(doc["now"], kNow);
  // The status member carries exactly what EncodeStatus writes for the record.
  EXPECT_EQ(doc["status"], nlohmann::json::parse(*EncodeStatus(Record())));

  doc = nlohmann::json::parse(JsonStatus(NeverRan()));
  EXPECT_EQ(doc["state"], "never_ran");
  EXPECT_EQ(doc["running"], false);
  // With no record, status is null while state_dir is still reported.
  EXPECT_TRUE(doc["status"].is_null());
  EXPECT_EQ(doc["state_dir"], "/var/lib/km");
}

TEST(StatusViewTest, ARecordsProcessMustBeTheSameOne) {
  TempDir proc;
  // The start time is field 22 of stat; 19 fields follow the state.
  auto stat = [](uint64_t start) {
    // The loop writes fields 4 through 21 as ones, so the start value lands at field 22.
    std::string text = "4242 (kestrelmoor-age) S";
    for (int field = 4; field <= 21; field++) text += " 1";
    return text + " " + std::to_string(start) + " 0 0\n";
  };
  ServiceStatus record = Record();
  // The TempDir has no 4242 directory yet, so the process counts as gone.
  EXPECT_FALSE(StillRunning(proc.path(), record));  // no such process

  proc.Write("4242/stat", stat(record.procStart));
  EXPECT_TRUE(StillRunning(proc.path(), record));

  // The same pid with a different start means the pid now belongs to another process.
  proc.Write("4242/stat", stat(record.procStart + 1));  // the pid went to another process
  EXPECT_FALSE(StillRunning(proc.path(), record));
  record.procStart = 0;  // a record that could not tell its start
  // A procStart of 0 means the start is unknown, so the pid existing is enough.
  EXPECT_TRUE(StillRunning(proc.path(), record));

  // Against the real /proc, reading this process twice gives the same start, and that start is not
  // the unknown value 0.
  EXPECT_EQ(ProcessStart("/proc", getpid()), ProcessStart("/proc", getpid()));
  EXPECT_NE(ProcessStart("/proc", getpid()), 0u);
}

}  // namespace
}  // namespace agent
