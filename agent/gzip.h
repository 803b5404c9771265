// Gzip compression of report bodies, apart from delivery so that the dry run
// can show the wire size without pulling in the sender.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace agent {

// The gzip stream of data at level 9 with an empty header.
Result<std::string> Gzip(std::string_view data);

}  // namespace agent
