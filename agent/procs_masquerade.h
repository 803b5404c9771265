// Processes that pass for kernel threads: a user process named like one, or
// started with an argv0 in the square brackets ps puts around kernel threads,
// is a common way for miners and their droppers to hide in a process list.
#pragma once

#include <string>
#include <unordered_set>

#include "procs.h"

namespace agent {

// The kernel thread name a user process imitates, or "" when it imitates none.
// `kernelNames` holds the names of this sample's real kernel threads.
std::string MasqueradeMatch(const Proc& p, const std::unordered_set<std::string>& kernelNames);

}  // namespace agent
