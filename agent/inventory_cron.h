// The cron entries of the inventory: those of the system crontabs and of the
// users' spools. Each entry is one normalised line, so the same configuration
// always gives the same text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "inventory_files.h"
#include "procfs.h"
#include "redact.h"

namespace agent {

inline constexpr std::size_t kCronFileLimit = 256 << 10;
inline constexpr std::size_t kMaxCronEntries = 300;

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

}  // namespace agent
