// The setuid inventory: every regular file with the set-user-ID or
// set-group-ID bit below the program and temporary directories.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

struct Collector;

inline constexpr std::array<std::string_view, 13> setuidRoots = {
    "/bin",          "/sbin",          "/usr/bin", "/usr/sbin",      "/usr/local/bin",
    "/usr/local/sbin", "/usr/lib",     "/usr/libexec", "/usr/local/lib", "/opt",
    "/tmp",          "/var/tmp",       "/dev/shm"};

inline constexpr std::size_t kSetuidBudget = 200000;
inline constexpr std::size_t kMaxSetuidLines = 500;

// "path mode uid=N" for each set-ID file, sorted. Each root is resolved and
// walked once, links are never followed, directories deeper than 8 levels
// below a root are not entered, and the whole walk ends after max_entries.
std::vector<std::string> ScanSetuid(const std::vector<std::string>& roots, std::size_t max_entries);

// What ScanSetuidNow does, over the given roots: scans without a lock, then
// stores the first kMaxSetuidLines lines in c.setuid under c.mu.
void scanSetuidInto(Collector& c, const std::vector<std::string>& roots, std::size_t max_entries);

}  // namespace agent
