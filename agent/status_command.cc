/*
 * Implements the status command. It reads the status record the service keeps in its state
 * directory, judges from it and /proc whether the service runs and delivers, and prints text or
 * indented JSON with an exit status per state. showStatus drives the steps: config for the state
 * directory, the record file, StillRunning, Judge, the output, then ExitStatusOf. A config or
 * record that can't be read or decoded is reported on stderr and gives kStatusUnknown.
 */
#include "status_command.h"

#include <unistd.h>

#include <ctime>

#include "clock.h"
#include "config.h"
#include "fs.h"
#include "json.h"
#include "text.h"

namespace agent {
namespace {

constexpr std::size_t kStatusFileLimit = 64 << 10;  // a record is a few hundred bytes

// "2026-12-16 05:40:12 UTC".
std::string FormatUTC(int64_t unix_s) {
  const time_t t = static_cast<time_t>(unix_s);
  struct tm tm {};
  // Should gmtime_r or strftime fail, the plain number of seconds is shown instead.
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(unix_s);
  char buf[32];
  if (strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) return std::to_string(unix_s);
  return buf;
}

// Zero marks something that never happened, so it shows "never" rather than an age counted from
// the epoch.
std::string Ago(int64_t now, int64_t at) { return at == 0 ? "never" : FormatAge(now - at); }

// The window is twice the heartbeat: with heartbeatS 60, a delivery within the last 120 s counts
// as recent.
int64_t DeliveryWindow(const ServiceStatus& record) { return 2 * record.heartbeatS; }

std::string Headline(const StatusView& view) {
  const ServiceStatus& r = *view.record;
  const std::string running = "kestrelmoor-agent " + r.version + " is running (pid " + std::to_string(r.pid) +
                              ", started " + Ago(view.now, r.startedAt) + ")";
  switch (view.state) {
    case ServiceState::kDelivering: return running + " and its reports are getting through.\n";
    case ServiceState::kNotDelivering:
      // The window is in seconds; the kSecond factor turns it into the Duration that
      // FormatDuration takes.
      return running + " but its reports are not getting through: none delivered in the last " +
             FormatDuration(DeliveryWindow(r) * kSecond) + ".\n";
    case ServiceState::kStopped:
      return "kestrelmoor-agent is not running: pid " + std::to_string(r.pid) + " is gone. Its last status, written " +
             Ago(view.now, r.writtenAt) + ":\n";
    // A never-ran view has no record, and HumanStatus answers it before Headline is reached.
    case ServiceState::kNeverRan: break;
  }
  return "";
}

std::string Details(const StatusView& view) {
  const ServiceStatus& r = *view.record;
  const int64_t now = view.now;
  // The failure quotes servers, proxies and the system: escaped, as in the
  // log, so that it cannot write to the terminal beyond its line.
  std::string failure = r.lastFailureAt == 0 ? "none" : Ago(now, r.lastFailureAt) + ": " + Escape(r.lastFailure);
  // A full line might read "3 reports, 1200 bytes, oldest 5m ago (1 held in memory only)". The
  // oldest part appears only when spoolOldestAt is set.
  std::string spool = std::to_string(r.spoolReports) + " reports, " + std::to_string(r.spoolBytes) + " bytes";
  if (r.spoolOldestAt != 0) spool += ", oldest " + Ago(now, r.spoolOldestAt);
  if (r.heldInMemory > 0) spool += " (" + std::to_string(r.heldInMemory) + " held in memory only)";

  std::string text;
  text += "  Started:          " + FormatUTC(r.startedAt) + "\n";
  text += "  Last delivered:   " + Ago(now, r.lastDeliveredAt) + "\n";
  text += "  Last failure:     " + failure + "\n";
  text += "  Last sample:      " + Ago(now, r.lastSampleAt) + "\n";
  text += "  Spool:            " + spool + "\n";
  // The sum comes first, then its parts: expired 2 and refused 1 give "3 (2 expired, 1 refused)".
  text += "  Lost since start: " + std::to_string(r.expired + r.refused) + " (" + std::to_string(r.expired) +
          " expired, " + std::to_string(r.refused) + " refused)\n";
  text += "  State directory:  " + Escape(view.stateDir) + "\n";
  return text;
}

const char* StateName(ServiceState state) {
  switch (state) {
    case ServiceState::kDelivering: return "delivering";
    case ServiceState::kNotDelivering: return "not_delivering";
    case ServiceState::kStopped: return "not_running";
    case ServiceState::kNeverRan: break;
  }
  // kNeverRan falls through to here, as would any value outside the listed cases.
  return "never_ran";
}

void Out(std::string_view text) { WriteAll(STDOUT_FILENO, text); }
void Err(std::string_view text) { WriteAll(STDERR_FILENO, text); }

}  // namespace

ServiceState Judge(const std::optional<ServiceStatus>& record, bool running, int64_t now) {
  if (!record) return ServiceState::kNeverRan;
  if (!running) return ServiceState::kStopped;
  // A lastDeliveredAt of 0 is never recent. Otherwise the comparison is inclusive: exactly
  // DeliveryWindow seconds ago still counts as delivering.
  const bool lately = record->lastDeliveredAt != 0 && now - record->lastDeliveredAt <= DeliveryWindow(*record);
  return lately ? ServiceState::kDelivering : ServiceState::kNotDelivering;
}

int ExitStatusOf(ServiceState state) {
  switch (state) {
    case ServiceState::kDelivering: return kStatusDelivering;
    case ServiceState::kNotDelivering: return kStatusNotDelivering;
    case ServiceState::kStopped:
    case ServiceState::kNeverRan: break;
  }
  // Stopped and never-ran both give the same exit status.
  return kStatusNotRunning;
}

std::string FormatAge(int64_t seconds) {
  // A clock set back since the record was written must not show a negative age.
  if (seconds < 0) seconds = 0;
  // Each age is truncated to its largest unit: 59 gives "59s ago", 3599 gives "59m ago", and 90000
  // gives "1d ago".
  if (seconds < 60) return std::to_string(seconds) + "s ago";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m ago";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h ago";
  return std::to_string(seconds / 86400) + "d ago";
}

std::string HumanStatus(const StatusView& view) {
  if (!view.record) {
    return "kestrelmoor-agent has not run with the state directory " + view.stateDir + ": it holds no " +
           kStatusFileName + ".\n";
  }
  return Headline(view) + Details(view);
}

std::string JsonStatus(const StatusView& view) {
  std::string out = "{\"state\":";
  AppendJsonString(out, StateName(view.state));
  // running and delivering are both derived from the state, so the JSON fields cannot contradict
  // it.
  const bool running = view.state == ServiceState::kDelivering || view.state == ServiceState::kNotDelivering;
  out += std::string(",\"running\":") + (running ? "true" : "false");
  out += std::string(",\"delivering\":") + (view.state == ServiceState::kDelivering ? "true" : "false");
  out += ",\"now\":" + std::to_string(view.now);
  out += ",\"state_dir\":";
  AppendJsonString(out, view.stateDir);
  out += ",\"status\":";
  // A record that fails to encode is written as null, the same as a missing one.
  Result<std::string> record = view.record ? EncodeStatus(*view.record) : std::string("null");
  out += record ? *record : "null";
  out += "}";
  return IndentJson(out) + "\n";
}

// A process start of 0 means there is no such process. When the record has no procStart, a reused
// pid can't be told apart, so the pid's existence alone counts.
bool StillRunning(const std::string& proc, const ServiceStatus& record) {
  const uint64_t start = ProcessStart(proc, record.pid);
  if (start == 0) return false;
  // A pid handed on to another process since the record was written.
  return record.procStart == 0 || start == record.procStart;
}

int showStatus(const std::string& config_path, bool json) {
  // The token may come from the unit's environment, which this shell lacks:
  // the file is read for the state directory only.
  Result<Config> cfg = ReadConfigFile(config_path);
  if (!cfg) {
    Err("config: " + cfg.error().text() + "\n");
    return kStatusUnknown;
  }
  StatusView view;
  view.stateDir = cfg->StateDir;
  // Whole seconds since the epoch, the unit in which the record's times are read, FormatUTC
  // included.
  view.now = Instant::Now().UnixSeconds();
  const std::string path = JoinPath(cfg->StateDir, kStatusFileName);
  if (Result<std::string> content = ReadRegularFile(path, kStatusFileLimit); content) {
    Result<ServiceStatus> record = DecodeStatus(*content);
    if (!record) {
      Err("status: " + path + ": " + record.error().text() + "\n");
      return kStatusUnknown;
    }
    view.record = std::move(*record);
  } else if (!Is(content.error(), ErrorKind::kNotFound)) {
    Err("status: " + content.error().text() + "\n");
    return kStatusUnknown;
  }
  // StillRunning is consulted only when a record exists, since it needs the record's pid.
  view.state = Judge(view.record, view.record && StillRunning("/proc", *view.record), view.now);
  Out(json ? JsonStatus(view) : HumanStatus(view));
  return ExitStatusOf(view.state);
}

}  // namespace agent
