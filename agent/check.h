// The dry run "kestrelmoor-agent check": two samples, the scans once, and every
// report the service would send, printed as indented JSON. It sends nothing,
// writes no state and always ends with status 0.
#pragma once

#include <string>
#include <string_view>

namespace agent {

// Runs the dry run with the configuration at config_path; always returns 0.
// A configuration that cannot be loaded is reported and replaced by defaults.
int check(const std::string& config_path);

// The token as the dry run shows it: whole up to 9 bytes, else its first 9
// bytes and "…".
std::string shortToken(std::string_view token);

}  // namespace agent
