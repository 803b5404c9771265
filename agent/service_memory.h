// The service's memory budget. Without a collector to tune, the budget is held
// by the allocator: few arenas, freed memory handed back to the system early,
// and an explicit trim after large transient work.
#pragma once

#include <cstddef>

namespace agent {

inline constexpr std::size_t kMemoryBudget = 24u << 20;  // 24 MiB, soft

// Sets the allocator up for a small, long-lived service. Called first by `run`.
void tuneRuntime();

// Returns freed heap memory to the system; for use after scans and rollups.
void ReleaseMemory();

}  // namespace agent
