// The security inventory (listening ports, cron entries, SSH keys, setuid
// files) and the two ways its changes leave the host: per-category set
// differences, and short digests of the lists the server was last sent.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records.h"

namespace agent {

// Items added and removed; each ascending, without duplicates, null when empty.
struct SetDiff {
  StringList Added;
  StringList Removed;
};

// The inventory; each list ascending in byte order and without duplicates.
struct Inv {
  StringList Ports;  // "tcp/22", "tcp/5432/local", ...
  StringList Cron;
  StringList SSHKeys;
  StringList Setuid;  // null until the first setuid scan has finished

  // Category name to list, in inventory order: "ports", "cron", "ssh_keys", "setuid".
  std::array<std::pair<std::string_view, StringList*>, 4> fields();
  std::array<std::pair<std::string_view, const StringList*>, 4> fields() const;
};

// Strings of `now` missing from `old` (added) and of `old` missing from `now`
// (removed), each sorted and de-duplicated, null when empty.
std::pair<StringList, StringList> DiffSets(const std::vector<std::string>& old, const std::vector<std::string>& now);

// Per category, what changed from `old` (last sent) to `now`. A category whose
// new list is null (not collected yet) is never reported; an old null list
// counts as empty. Empty when nothing changed.
std::map<std::string, SetDiff> DiffInv(const Inv& old, const Inv& now);

// 32 lowercase hex characters: the first half of the SHA-256 digest of the
// sorted items joined by line feeds. The list itself is left as it is.
std::string HashItems(const std::vector<std::string>& items);

// A copy sorted ascending in byte order.
std::vector<std::string> sortedCopy(const std::vector<std::string>& items);

// The sorted list without strings equal to the one before them.
std::vector<std::string> dedupSorted(std::vector<std::string> sorted);

}  // namespace agent
