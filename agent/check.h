// The dry run "kestrelmoor-agent check": samples, prints what would be sent,
// sends and writes nothing.
#pragma once

#include <string>

namespace agent {

// Runs the dry run with the configuration at config_path; always returns 0.
// A configuration that cannot be loaded is reported and replaced by defaults.
int check(const std::string& config_path);

}  // namespace agent
