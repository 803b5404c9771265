// The long-lived service started as "kestrelmoor-agent run".
#pragma once

#include <string>

namespace agent {

// Runs the service with the configuration at config_path; returns the exit
// status: 1 when the configuration cannot be loaded.
int run(const std::string& config_path);

}  // namespace agent
