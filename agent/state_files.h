// The agent's own files in the state directory: written whole and synced so
// that a crash leaves the old or the new content, read only when they are
// regular files of sane size, and probed at start, so that an administrator
// learns at once when the directory cannot keep what the agent relies on.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "error.h"

namespace agent {

// Writes data to path + ".tmp" (created with mode, directories with 0700),
// syncs it, then renames it over path.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates the directory when missing, then writes, syncs, renames and removes
// a small file in it; the first step that fails.
Status ProbeDirectory(const std::string& dir);

// The warnings of the start: one line for the state directory and one for the
// spool when the probe fails there, naming the error and what is at risk.
std::vector<std::string> StorageWarnings(const Config& cfg);

// The content of a state file, or none when it is missing or unusable. One
// that is not a regular file (a named pipe, a device) is removed with a log
// line; one that is too large is left alone with a log line.
std::optional<std::string> ReadStateFile(const std::string& path);

}  // namespace agent
