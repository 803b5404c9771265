// The inventory read from plain files of the host: cron entries of the system
// and user crontabs, and the authorized SSH keys of root and of the accounts
// with a login shell. Each entry is one normalised line, so the same
// configuration always gives the same text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "procfs.h"
#include "redact.h"

namespace agent {

// Entries sorted and unique, and the paths the agent was not allowed to read.
struct Readout {
  std::vector<std::string> entries;
  std::vector<std::string> unreadable;
  std::size_t cut = 0;  // entries left out to keep the list within its cap
};

inline constexpr std::size_t kCronFileLimit = 256 << 10;
inline constexpr std::size_t kKeysFileLimit = 512 << 10;
inline constexpr std::size_t kMaxCronEntries = 300;
inline constexpr std::size_t kMaxSSHKeys = 200;

// /etc/crontab and the regular files of the cron directories below root; at
// most 300 entries, unreadable paths in the order found. A longer list is cut
// fairly (inventory_cap.h): the system crontabs are root's, a spool file is
// the account it is named after, privileged when accounts (the password
// file) gives it a system UID, ordinary when it names no known account.
Readout ReadCrontabs(const std::string& root, CommandLineForm form = CommandLineForm::kRedacted,
                     const std::vector<PasswdEntry>& accounts = {});
// "label: line" for every line that is not empty or a comment, white space
// collapsed, secrets redacted, cut to 300 bytes; in file order. In the program
// form a job line keeps its schedule, the user column of a system crontab
// (a label under /etc/) and the redacted first word of its command, without
// the command's leading NAME=value words; other lines stay redacted whole.
std::vector<std::string> ParseCrontab(std::string_view content, std::string_view label,
                                      CommandLineForm form = CommandLineForm::kRedacted);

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
