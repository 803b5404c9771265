// Reading members of the agent's own state files, decoded with nlohmann::json:
// a member that is absent or null leaves the value as it was (older files lack
// newer members), and one of the wrong type is an error the caller reports.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace agent {

// A whole number that fits int64_t; false when the member is of another type
// or out of range.
bool ReadJsonInt(const nlohmann::json& object, const char* key, int64_t& out);

}  // namespace agent
