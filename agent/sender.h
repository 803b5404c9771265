// Delivery of reports. Encode gives the wire form: compact JSON in a gzip
// stream (level 9, no name, no comment, modification time zero).
#pragma once

#include <string>

#include "error.h"
#include "messages.h"

namespace agent {

Result<std::string> Encode(const Report& report);

// The gzip stream of data at level 9 with an empty header.
Result<std::string> Gzip(std::string_view data);

}  // namespace agent
