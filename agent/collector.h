// The collector: one complete sample of the host per call of Sample, run on
// the run loop's thread. It reads the counters, disks, processes, process
// signals and listening ports in a fixed order, runs the threshold rules,
// and leaves what the reports need in its SampleState. What the background
// scans publish lives apart, in its ScanResults, the one part that other
// threads touch.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.h"
#include "config.h"
#include "disk.h"
#include "disk_guard.h"
#include "error.h"
#include "ports.h"
#include "privileges.h"
#include "procfs.h"
#include "procs.h"
#include "procs_signals.h"
#include "sample_state.h"
#include "scan_results.h"

namespace agent {

// What a collector is made with, fixed for its life.
struct CollectorSetup {
  Config cfg;
  std::string version;
  std::string proc = "/proc";                // root of every counter file
  std::string host = "/";                    // root for the OS description and the inventory readers
  pid_t self = getpid();                     // the agent's own process, never tested for signals
  Privileges privileges = ReadPrivileges();  // decide the checks skipped for lack of permission
  std::shared_ptr<UserCache> users;          // the password file; null names every uid by number
  Instant started = Instant::Now();
  StatDiskFn statDisk = agent::statDisk;  // the usage of one mount, called under a deadline
};

// The counters of the previous sample, from which this one's rates come.
struct PreviousCounters {
  bool taken = false;  // a sample has been taken
  Instant at;
  CPUTimes cpu;
  NetCounters net;
  uint64_t swapIn = 0;
  uint64_t swapOut = 0;
};

// What decides the checks skipped: the permissions, the configuration and
// what the latest inventory refresh, scans and port list could not do whole.
struct SkipFacts {
  Privileges privileges;
  bool webRootsConfigured = false;
  InventoryGaps inventory;
  ScanGaps scans;
  std::size_t portsCut = 0;
};

// The checks this agent cannot perform in full, in reporting order.
std::vector<std::string> SkippedChecks(const SkipFacts& facts);
// The lists cut at their caps, by their entry in the checks skipped, in its
// order, with the number of entries left out.
std::vector<std::pair<std::string, std::size_t>> CutLists(const SkipFacts& facts);

class Collector {
 public:
  explicit Collector(CollectorSetup setup);

  // Takes one sample; never fails, absorbing unreadable files as zeros.
  void Sample(const Instant& now);

  const CollectorSetup& setup() const { return setup_; }
  SampleState& state() { return state_; }
  const SampleState& state() const { return state_; }
  ScanResults& scans() { return scans_; }
  const ScanResults& scans() const { return scans_; }
  // This sample's process signals by key.
  const std::map<std::string, Signal>& signals() const { return signals_.signals(); }
  // The counters the next sample takes its rates from.
  const PreviousCounters& previous() const { return prev_; }
  // The accounts of the password file, for the inventory readers.
  std::vector<PasswdEntry> accounts() const;

  // The checks skipped and the lists cut (SkippedChecks and CutLists) as of now.
  SkipFacts skipFacts() const;
  std::vector<std::string> Skipped() const { return SkippedChecks(skipFacts()); }
  std::vector<std::pair<std::string, std::size_t>> CutLists() const { return agent::CutLists(skipFacts()); }

 private:
  // The whole content of proc/name.
  Result<std::string> read(std::string_view name) const;
  HostInfo readHost(double uptime, const ProcStat& stat) const;

  const CollectorSetup setup_;
  std::unique_ptr<ProcSampler> procs_;
  SampleState state_;
  ScanResults scans_;
  ProcessSignals signals_;
  PortWatch ports_;

  PreviousCounters prev_;
  int64_t bootTime_ = 0;                     // btime of /proc/stat
  std::map<std::string, FillTracker> fill_;  // by mount point
  StatfsGuard statfs_;                       // no sample waits on a hung file system
  std::vector<std::string> remoteMounts_;    // of network and userspace file systems, as last sampled
};

// A collector of this host, with the password file at /etc/passwd.
std::unique_ptr<Collector> NewCollector(std::string version, Config cfg);

}  // namespace agent
