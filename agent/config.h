// The configuration: one small file of `key: value` lines (with comments and
// two list forms) on top of built-in defaults, the token optionally from the
// environment, and validation of every bound. Read once at start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "error.h"
#include "redact.h"

namespace agent {

inline constexpr const char kDefaultConfigPath[] = "/etc/kestrelmoor-agent.yaml";
inline constexpr const char kDefaultURL[] = "https://ingest.kestrelmoor.com";
inline constexpr const char kReportPath[] = "/api/agent/v1/report";

struct Config {
  std::string Token;                  // bearer token sent to the server
  std::string URL = kDefaultURL;      // server base URL, without trailing "/"
  std::vector<std::string> WebRoots;  // directories whose files are watched
  std::vector<std::string> WebRootExclude;
  int64_t WebRootMaxFiles = 20000;  // file limit of the web-root scan
  Duration SampleInterval = 60 * kSecond;
  Duration HeartbeatInterval = 5 * kMinute;  // also the inventory refresh period
  Duration RollupInterval = 15 * kMinute;
  Duration EventGap = 60 * kSecond;  // minimum gap between event reports
  Duration SetuidInterval = 6 * kHour;
  Duration WebRootInterval = 15 * kMinute;
  CommandLineForm CommandLines = CommandLineForm::kRedacted;  // of processes and cron entries
  std::string StateDir = "/var/lib/kestrelmoor-agent";
  int64_t SpoolMaxBytes = 64 << 20;  // reports kept for delivery, in the spool and in memory
  std::string path;                  // where the configuration was read from

  // URL followed by "/api/agent/v1/report": where every report is posted.
  std::string Endpoint() const;

  // Applies the lines of a configuration file; stops at the first error,
  // "line %d: ..." or the line reader's error.
  Status parse(std::string_view text);
  // Applies one key and value; "unknown key %q" and the per-key errors.
  Status set(std::string_view key, std::string_view value);
  // The first rule broken, in the documented order, or success.
  Status Validate() const;
};

// The record with every default and an empty path.
Config DefaultConfig();

// Reads and parses the file at path, without the environment and without
// validation: for a reader that needs a setting or two (the state directory)
// and must not refuse a file the service, given its environment, accepts.
Result<Config> ReadConfigFile(const std::string& path);

// Reads, parses and validates the file at path, with KESTRELMOOR_AGENT_TOKEN
// replacing the token when set and not empty. Parse errors carry the path.
Result<Config> LoadConfig(const std::string& path);

// The line without its comment: a "#" outside quotes that starts the line or
// follows a space or a tab.
std::string_view stripComment(std::string_view line);

// A bare decimal integer counts seconds ("90"); otherwise a signed sequence of
// decimal numbers with optional fractions and units ns, us, µs, ms, s, m, h.
Result<Duration> parseDuration(std::string_view text);

}  // namespace agent
