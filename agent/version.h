// The agent's version: shown by `version`, in the usage text and the start
// line, and sent in the User-Agent header and in every report.
#pragma once

namespace agent {

inline constexpr const char agentVersion[] = "0.1.0";

}  // namespace agent
