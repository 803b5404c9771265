// Parsers of the kernel's text files under /proc and of the password file.
// They take the whole content, never open files, and are lenient: what does
// not parse counts as zero or empty, returned with a short fixed error text
// where one is defined.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace agent {

// Aggregate CPU time counters of /proc/stat, in clock ticks since boot.
struct CPUTimes {
  uint64_t User = 0;
  uint64_t Nice = 0;
  uint64_t System = 0;
  uint64_t Idle = 0;
  uint64_t IOWait = 0;
  uint64_t IRQ = 0;
  uint64_t SoftIRQ = 0;
  uint64_t Steal = 0;

  uint64_t Total() const;  // all eight counters
  uint64_t Busy() const;   // Total() minus Idle and IOWait
};

// Byte totals since boot over the counted (non-virtual) interfaces.
struct NetCounters {
  uint64_t RX = 0;
  uint64_t TX = 0;
};

// Memory and swap, in bytes.
struct MemInfo {
  uint64_t Total = 0;      // MemTotal
  uint64_t Available = 0;  // MemAvailable, or Free + Buffers + Cached without it
  uint64_t Free = 0;
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapFree = 0;

  double UsedPct() const;     // percent of Total not available, 0..100
  uint64_t SwapUsed() const;  // SwapTotal - SwapFree, 0 when SwapFree is larger
  double SwapPct() const;     // percent of SwapTotal in use, 0..100
};

struct ProcStat {
  CPUTimes cpu;
  int cores = 0;          // per-CPU lines; at least 1 when the aggregate line was seen
  int64_t boot_time = 0;  // Unix seconds ("btime"); 0 when missing or unparsable
  MaybeError err;         // "short cpu line", "cpu field %d: %w" or "no cpu line"
};
ProcStat ParseProcStat(std::string_view content);

// Busy share of the CPU time between two samples, 0..100; 0 when no time passed.
double CPUPercent(const CPUTimes& prev, const CPUTimes& cur);

struct MemInfoResult {
  MemInfo mem;
  MaybeError err;  // "no MemTotal"
};
MemInfoResult ParseMemInfo(std::string_view content);

// Pages swapped in and out since boot ("pswpin", "pswpout"); 0 when missing.
struct VMStat {
  uint64_t swap_in = 0;
  uint64_t swap_out = 0;
};
VMStat ParseVMStat(std::string_view content);

struct LoadAvg {
  double load[3] = {0, 0, 0};  // 1, 5 and 15 minutes
  MaybeError err;              // "short loadavg" or the number parser's error
};
LoadAvg ParseLoadAvg(std::string_view content);

struct Uptime {
  double seconds = 0;
  MaybeError err;  // "empty uptime" or the number parser's error
};
Uptime ParseUptime(std::string_view content);

NetCounters ParseNetDev(std::string_view content);

// One-line OS description: PRETTY_NAME, else NAME and VERSION_ID.
std::string ParseOSRelease(std::string_view content);

// The fields of /proc/<pid>/stat that the process sampler uses.
struct PidStat {
  std::string Name;  // command name between the first "(" and the last ")"
  char State = 0;    // R, S, D, Z, ...
  int PPID = 0;
  uint32_t Flags = 0;      // the kernel's per-task flags (PF_*); 0 when not a number
  uint64_t UTime = 0;      // user ticks
  uint64_t STime = 0;      // system ticks
  uint64_t StartTime = 0;  // ticks after boot
  int64_t RSSPages = 0;    // resident pages
};
// Fails with "bad stat" (no parenthesised name) or "short stat" (under 22
// fields after it); a field that is not a number counts as 0.
Result<PidStat> ParsePidStat(std::string_view content);

// The flag the kernel sets on its own threads, and only on them: kthreadd and
// every thread it starts. A task cannot set or clear it, and it is the same
// inside a PID namespace, where pid 2 and its children are ordinary programs.
inline constexpr uint32_t kPFKthread = 0x00200000;  // PF_KTHREAD

// One account of the password file.
struct PasswdEntry {
  std::string Name;   // field 1
  uid_t UID = 0;      // field 3: an unsigned 32-bit number
  std::string Home;   // field 6
  std::string Shell;  // field 7
};
// The accounts in file order; comment lines, short lines and lines with a
// non-numeric uid are skipped.
std::vector<PasswdEntry> ParsePasswd(std::string_view content);

// Whether an interface is left out of the network totals (loopback, bridges,
// container and tunnel devices).
bool virtualIface(std::string_view name);

}  // namespace agent
