// "kestrelmoor-agent status": what the running service last wrote to its
// status file, judged against the process table and the clock, for a person or
// a monitoring script. It uses no network and changes nothing in the state
// directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "status_file.h"

namespace agent {

// Exit statuses of status, in the manner of init scripts.
inline constexpr int kStatusDelivering = 0;     // running, and a report got through lately
inline constexpr int kStatusNotDelivering = 1;  // running, but none got through lately
inline constexpr int kStatusNotRunning = 3;     // no status file, or its process is gone
inline constexpr int kStatusUnknown = 4;        // the configuration or the status file cannot be read

enum class ServiceState { kNeverRan, kStopped, kNotDelivering, kDelivering };

// What status found, and when.
struct StatusView {
  ServiceState state = ServiceState::kNeverRan;
  std::optional<ServiceStatus> record;  // none when the service never ran here
  std::string stateDir;
  int64_t now = 0;  // Unix seconds
};

// Delivering means a report got through within two heartbeat intervals.
ServiceState Judge(const std::optional<ServiceStatus>& record, bool running, int64_t now);
int ExitStatusOf(ServiceState state);

// "3m ago": the age in its largest whole unit (s, m, h, d).
std::string FormatAge(int64_t seconds);

std::string HumanStatus(const StatusView& view);
std::string JsonStatus(const StatusView& view);

// Whether the process that wrote the record still runs, as itself.
bool StillRunning(const std::string& proc, const ServiceStatus& record);

// The subcommand: prints the status and returns the exit status.
int showStatus(const std::string& config_path, bool json);

}  // namespace agent
