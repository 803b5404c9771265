// Web roots: what a walk of the configured roots found and what changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inventory.h"

namespace agent {

// Web-root changes: paths ascending, each list at most 50 and null when empty;
// the counters hold the numbers before the cut.
struct WebChanges {
  StringList Added;
  StringList Changed;
  StringList Removed;
  int64_t NAdded = 0;
  int64_t NChanged = 0;
  int64_t NRemoved = 0;
  int64_t Files = 0;  // watched files in the latest walk
  bool Truncated = false;

  bool Empty() const { return NAdded + NChanged + NRemoved == 0; }
};

// Summary of the latest walk.
struct WebRootOut {
  std::vector<std::string> Roots;  // as configured
  int64_t Files = 0;
  int64_t LastScan = 0;   // Unix seconds; 0 omitted
  bool Baseline = false;  // the walk had nothing to compare with
  std::optional<WebChanges> Changes;
};

}  // namespace agent
