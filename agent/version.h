// The agent's version: shown by `version`, in the usage text and the start
// line, and sent in the User-Agent header and in every report. Set once, by
// the project version in CMakeLists.txt.
#pragma once

namespace agent {

inline constexpr const char agentVersion[] = KM_VERSION;

}  // namespace agent
