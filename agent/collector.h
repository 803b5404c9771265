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
  std::map<std::string, Signal> sampleSig;  // signals of the latest sample, by key
  std::map<std::string, Instant> hog;       // busy process key to when first seen busy
  std::unique_ptr<Rules> rules;
  std::vector<Event> pending;           // rule events not yet reported; the newest 100
  std::set<uint64_t> portInodes;        // of the last owner search
  std::map<uint64_t, Proc> portOwners;  // by inode, as the last search found them
  SocketOwnerSearch portSearch;         // what that search read, for the next one
  Current current;
  HostInfo hostInfo;
  std::vector<std::string> cronUnreadable;  // set by the inventory refresh
  std::vector<std::string> sshUnreadable;
  // Entries the caps left out of the lists as last built; 0 for a whole list.
  std::size_t cronCut = 0;  // set by the inventory refresh
  std::size_t sshCut = 0;
  std::size_t portsCut = 0;  // of the latest sample

  // Takes one sample; never fails, absorbing unreadable files as zeros.
  void Sample(const Instant& now);
  // The checks this agent cannot perform in full, in reporting order.
  std::vector<std::string> Skipped() const;
  // The lists cut at their caps, by their entry in Skipped, in its order,
  // with the number of entries left out.
  std::vector<std::pair<std::string, std::size_t>> CutLists() const;
  // The whole content of proc/name.
  Result<std::string> read(std::string_view name) const;

  // Rebuilds sampleSig from this sample's processes and carries hog forward.
  void processSignals(const Instant& now, const std::vector<Proc>& processes);
  // Whether the deleted executable at path was replaced in place by its owner
  // while the process ran (a deploy), not deleted.
  bool replacedInPlace(const Proc& p, std::string_view path) const;
  // Stores one signal of this sample, keyed by its key cut to 300 bytes.
  void addSignal(const Instant& now, std::string_view kind, std::string_view key, DetailMap detail,
                 const Proc& process);

  // This sample's listening ports, sorted, at most 200 (a longer list shared
  // between owners as inventory_cap.h cuts, portsCut the ports left out);
  // owners looked up again only when the set of socket inodes changed, and
  // then only where they may have changed.
  std::vector<PortOut> ports(const std::vector<Proc>& processes);
  // The ephemeral local port range, 32768..60999 when it cannot be read.
  std::pair<int, int> localPortRange() const;

  // What the scans publish; they run on the scan worker.
  ScanResults& scans() { return scans_; }

 private:
  HostInfo readHost(double uptime, const ProcStat& stat);

  ScanResults scans_{JoinPath(cfg.StateDir, "webroot.json")};
};

inline constexpr std::size_t kMaxPendingEvents = 100;

std::unique_ptr<Collector> NewCollector(std::string version, Config cfg);

}  // namespace agent
