// The SSH keys of the inventory: the authorized keys of root and of the
// accounts with a login shell. Each entry is one normalised line, so the same
// configuration always gives the same text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "inventory_files.h"
#include "procfs.h"

namespace agent {

inline constexpr std::size_t kKeysFileLimit = 512 << 10;
inline constexpr std::size_t kMaxSSHKeys = 200;

// The authorized-keys files of root and of accounts with a login shell, each
// home once; at most 200 entries, unreadable paths sorted and unique. A longer
// list is cut fairly between the accounts whose homes were read; UID 0 and
// UIDs below UID_MIN of <root>/etc/login.defs (1000 without it) are
// privileged.
Readout ReadSSHKeys(const std::string& root, const std::vector<PasswdEntry>& accounts);
// "name type SHA256:fingerprint [options] comment" for every key line, in file
// order; white space inside quoted option values does not split them. Lines
// without a key type or with key data that is not Base64 are skipped.
std::vector<std::string> ParseAuthorizedKeys(std::string_view content, std::string_view name);

// Whether the word begins with "ssh-", "ecdsa-sha2-", "sk-ssh-" or "sk-ecdsa-".
bool keyType(std::string_view word);
// False for an empty shell and for nologin, false, true, sync, halt, shutdown.
bool LoginShell(std::string_view shell);

}  // namespace agent
