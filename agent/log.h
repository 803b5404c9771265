// The process-wide logger: each message is one bare line on standard error,
// written with a single write so that lines from several threads never mix.
#pragma once

#include <string_view>

namespace agent {

void LogLine(std::string_view message);

}  // namespace agent
