// What the agent may read of other users' processes, decided by the
// capabilities in its effective set rather than by its user id: root without
// CAP_SYS_PTRACE still cannot read another user's exe link, and a service
// user granted the capabilities can.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace agent {

struct Privileges {
  // CAP_DAC_READ_SEARCH or CAP_DAC_OVERRIDE: lists another user's /proc/PID/fd (mode 0500).
  bool read_others = false;
  // CAP_SYS_PTRACE: passes the kernel's ptrace read check on another user's exe and fd links.
  bool trace_others = false;

  bool operator==(const Privileges&) const = default;
};

// The privileges the "CapEff:" line of a /proc/PID/status text grants. Without
// that line, or with one that is no hex number, those of euid: all for 0, none
// for any other user.
Privileges ParsePrivileges(std::string_view status, uid_t euid);

// This process's privileges, from proc/self/status and geteuid(); the same
// user-id fallback when the file cannot be read.
Privileges ReadPrivileges(const std::string& proc = "/proc");

}  // namespace agent
