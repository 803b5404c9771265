// Process signals: the embedded signature list of miner names, mining
// command-line fragments and programs allowed to keep a core busy, and the
// tests that decide whether a process looks like a miner or runs a deleted
// executable. The collector applies them to every process of every sample.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace agent {

// The temporary directories: an executable there is suspicious wherever it
// came from.
inline constexpr std::array<std::string_view, 4> tmpPrefixes = {"/tmp/", "/var/tmp/", "/dev/shm/", "/run/shm/"};

struct Signatures {
  std::unordered_set<std::string> Names;  // lower-case miner process names
  std::vector<std::string> Args;          // lower-case command-line fragments, in list order
  std::unordered_set<std::string> Busy;   // lower-case names allowed to keep a core busy
  std::unordered_set<std::string> Weak;   // names that count only with a second sign
  // Finds in one pass which of Args occur in a command line; built by
  // ParseSignatures, shared by copies.
  struct FragmentIndex;
  std::shared_ptr<const FragmentIndex> index;

  // "name:" + the matched listed word (the name as it stands first, then
  // normalised), "arg:" + the first fragment found in the command line, or ""
  // when the process does not look like a miner. `exe` is the exe link
  // target, or argv0 when it is unknown: a weak name counts only when it lies
  // in a temporary or hidden directory, was deleted, or its arguments use a
  // fragment.
  // Fragments count only where they stand as miners take them (see
  // FragmentUse), read from `rawArgs`, the NUL-separated arguments, or from
  // the command line split at blanks when those are not given.
  std::string MinerMatch(std::string_view name, std::string_view argv0, std::string_view cmdline,
                         std::string_view exe = {}, std::string_view rawArgs = {}) const;
  // Whether a process with this kernel name (and argv0) may keep a core busy.
  bool BusyName(std::string_view name, std::string_view argv0) const;
};

// The signature list compiled into the program.
extern const std::string_view signaturesText;

// One entry per line: a verb ("name", "arg", "busy", "weak"), a blank and a value;
// comments, unknown verbs and lines without a value are ignored.
Signatures ParseSignatures(std::string_view text);

// The embedded list, parsed once on first use and read-only afterwards.
const Signatures& defaultSignatures();

// Whether an exe link target names a deleted executable outside the places
// where package managers and container runtimes replace files.
bool SuspiciousDeleted(std::string_view exe);

}  // namespace agent
