// The dry run "kestrelmoor-agent check": two samples, the scans once, and every
// report the service would send, printed as indented JSON. It sends nothing,
// writes no state and always ends with status 0.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent {

// Runs the dry run with the configuration at config_path; always returns 0.
// A configuration that cannot be loaded is reported and replaced by defaults.
int check(const std::string& config_path);

// The token as the dry run shows it: whole up to 9 bytes, else its first 9
// bytes and "…".
std::string shortToken(std::string_view token);

// The summary line of the lists cut at their caps, with the entries each
// left out ("Lists cut at their caps: ssh_keys_cut (57 left out)" and a
// newline); empty when none was cut.
std::string cutSummary(const std::vector<std::pair<std::string, std::size_t>>& cut);

}  // namespace agent
