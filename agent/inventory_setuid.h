// The setuid inventory: every regular file with the set-user-ID or
// set-group-ID bit below the program and temporary directories.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "walk.h"

namespace agent {

inline constexpr std::array<std::string_view, 13> setuidRoots = {
    "/bin",         "/sbin",          "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin", "/usr/lib",
    "/usr/libexec", "/usr/local/lib", "/opt",     "/tmp",      "/var/tmp",       "/dev/shm"};
// The roots any user can fill with files. They are walked after the program
// directories, each with a budget of its own, so that a flood of files in one
// of them hides nothing elsewhere.
inline constexpr std::size_t kSetuidTempRoots = 3;  // the last ones of setuidRoots

inline constexpr std::size_t kSetuidBudget = 200000;
inline constexpr std::size_t kMaxSetuidLines = 500;

struct SetuidScan {
  std::vector<std::string> lines;       // "path mode uid=N", sorted, each once
  std::vector<std::string> unfinished;  // roots the budget cut or left unwalked, as given
  std::size_t cut = 0;                  // lines left out to stay within max_lines
};

// Walks the roots in order with one budget of max_entries shared by all. Each
// root is resolved and walked once, links are never followed, directories
// deeper than 8 levels below a root are not entered, and neither are the
// watch's skipped mounts. Only the max_lines smallest lines are kept as the
// walk goes, so that a directory flooded with setuid files costs no more.
SetuidScan ScanSetuidRoots(const std::vector<std::string>& roots, std::size_t max_entries, WalkWatch* watch = nullptr,
                           std::size_t max_lines = SIZE_MAX);

// The lines of ScanSetuidRoots.
std::vector<std::string> ScanSetuid(const std::vector<std::string>& roots, std::size_t max_entries);

}  // namespace agent
