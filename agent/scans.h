// The scans as the service runs them on its scan worker: the mount list read
// from proc, then the walk, then the result published. Neither scan enters a
// mount of a network or userspace file system below its roots.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "config.h"
#include "scan_results.h"
#include "walk.h"

namespace agent {

// The setuid inventory below setuidRoots: the program roots with one shared
// budget, then each temporary root with a budget of its own. The watch, when
// given, is how the worker sees the walk move and may abandon it.
void ScanSetuidNow(const std::string& proc, ScanResults& out, WalkWatch* watch = nullptr);

// The walk of cfg's web roots, compared with the previous one; persist keeps
// the walk in the state file (the service), without it nothing is written
// (the check). Does nothing when no root is configured.
void ScanWebNow(const Config& cfg, const std::string& proc, ScanResults& out, bool persist, WalkWatch* watch = nullptr);

// What ScanSetuidNow does below the given roots, all without a lock: merges
// the walks' lines, keeps the first kMaxSetuidLines and publishes them.
void scanSetuidInto(ScanResults& out, const std::vector<std::string>& program_roots,
                    const std::vector<std::string>& temp_roots, std::size_t max_entries, WalkWatch& watch);

}  // namespace agent
