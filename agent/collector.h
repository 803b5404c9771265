// The collector: one complete sample of the host per call of Sample, kept as
// the current snapshot, per-minute accumulators and pending rule events for
// the outbox. It also holds what the background scans publish.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.h"
#include "config.h"
#include "disk.h"
#include "disk_guard.h"
#include "error.h"
#include "fs.h"
#include "inventory.h"
#include "messages.h"
#include "procfs.h"
#include "ports.h"
#include "privileges.h"
#include "procs.h"
#include "procs_signals.h"
#include "rules.h"
#include "scan_results.h"
#include "security_webroot.h"
#include "walk.h"

namespace agent {

// One minute's sums and maxima of the samples taken in it.
struct minuteAgg {
  int n = 0;
  double cpu = 0, cpuMax = 0, load = 0, mem = 0, memMax = 0, swap = 0, swapIO = 0, rx = 0, tx = 0, disk = 0;
};

struct Collector {
  Collector() = default;
  explicit Collector(Config config) : cfg(std::move(config)) {}

  // Set at creation.
  Config cfg;
  std::string version;
  std::string proc = "/proc";                // root of every counter file
  std::string host = "/";                    // root for the OS description and the inventory readers
  pid_t pid = getpid();                      // the agent's own process, never tested for signals
  Privileges privileges = ReadPrivileges();  // decide the checks skipped for lack of permission
  std::shared_ptr<UserCache> users;
  std::unique_ptr<ProcSampler> procs;
  Instant started;

  // Touched only by the sampling thread (and the outbox on that thread).
  Instant prevT;
  CPUTimes prevCPU;
  NetCounters prevNet;
  uint64_t prevSwapIn = 0;
  uint64_t prevSwapOut = 0;
  bool havePrev = false;
  int64_t bootTime = 0;                     // Unix seconds, btime of /proc/stat; 0 until a sample has read it
  std::map<std::string, FillTracker> fill;  // by mount point
  StatfsGuard statfs;                       // no sample waits on a hung file system
  std::vector<std::string> remoteMounts;    // of network and userspace file systems, as last sampled
  std::map<int64_t, minuteAgg> minutes;     // by Unix second of the minute's start
  // The latest sample's signals and the busy runs; built again by NewCollector.
  ProcessSignals procSignals{pid, cfg.CommandLines};
  std::unique_ptr<Rules> rules;
  std::vector<Event> pending;  // rule events not yet reported; the newest 100
  // Built by the first Sample from proc, host and users, which may be set
  // after NewCollector until then.
  std::optional<PortWatch> portWatch;
  Current current;
  HostInfo hostInfo;
  std::vector<std::string> cronUnreadable;  // set by the inventory refresh
  std::vector<std::string> sshUnreadable;
  // Entries the caps left out of the lists as last built; 0 for a whole list.
  std::size_t cronCut = 0;  // set by the inventory refresh
  std::size_t sshCut = 0;

  // Takes one sample; never fails, absorbing unreadable files as zeros.
  void Sample(const Instant& now);
  // The checks this agent cannot perform in full, in reporting order.
  std::vector<std::string> Skipped() const;
  // The lists cut at their caps, by their entry in Skipped, in its order,
  // with the number of entries left out.
  std::vector<std::pair<std::string, std::size_t>> CutLists() const;
  // The whole content of proc/name.
  Result<std::string> read(std::string_view name) const;


  // What the scans publish; they run on the scan worker.
  ScanResults& scans() { return scans_; }

 private:
  HostInfo readHost(double uptime, const ProcStat& stat);

  ScanResults scans_{JoinPath(cfg.StateDir, "webroot.json")};
};

inline constexpr std::size_t kMaxPendingEvents = 100;

std::unique_ptr<Collector> NewCollector(std::string version, Config cfg);

}  // namespace agent
