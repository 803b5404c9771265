// Disks: the real, persistent file systems of the mount table, their usage by
// statfs, and a six-hour history per mount point from which a least-squares
// fill rate and the hours until full are derived.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "records.h"

namespace agent {

struct Mount {
  std::string Point;  // mount point, escapes decoded
  std::string FSType;
  std::string Source;  // as the mount table writes it
};

// The kept mounts of /proc/self/mountinfo, one per device at its shortest
// mount point, sorted by mount point.
std::vector<Mount> ParseMountInfo(std::string_view content);

// Whether the file system type is served over a network or by a userspace
// daemon (nfs, cifs, 9p, ceph, fuse.*, ...), so that a call on it may hang
// for as long as its server does.
bool remoteType(std::string_view type);

// The mount points of such file systems in a mountinfo table, escapes
// decoded, sorted, each once.
std::vector<std::string> RemoteMountPoints(std::string_view content);

// Whether path is the mount point or lies below it.
bool OnMount(std::string_view path, std::string_view point);

// The field with the kernel's octal escapes (\040 and the like) decoded.
std::string unescapeMount(std::string_view field);

// Whether the mount point is one of the pseudo or container trees (/proc,
// /sys, /dev, /run, /snap, /var/lib/docker, ...) or lies below one.
bool skipMountPoint(std::string_view point);

struct DiskStat {
  uint64_t total = 0;  // bytes
  uint64_t used = 0;
  uint64_t available = 0;  // free for unprivileged users
  uint64_t inodes = 0;
  uint64_t inodes_free = 0;
  double used_pct = 0;  // of used plus available
  double inodes_pct = 0;
};

// The statfs counters the usage is computed from.
struct StatfsFields {
  uint64_t bsize = 0;  // bytes per block
  uint64_t blocks = 0;
  uint64_t bfree = 0;   // free blocks
  uint64_t bavail = 0;  // free blocks for unprivileged users
  uint64_t files = 0;   // inodes
  uint64_t ffree = 0;   // free inodes
};

// The usage from the counters, in unsigned 64-bit arithmetic; used is 0 when
// the free blocks exceed the total.
DiskStat diskStatFrom(const StatfsFields& f);

// One statfs call; all zero with the error on failure.
Result<DiskStat> statDisk(const std::string& path);

// The used-bytes history of one mount point.
class FillTracker {
 public:
  int64_t Window = 21600;  // seconds of history kept

  // Appends a sample and drops those older than Window before t.
  void Add(int64_t t, double used);
  // Bytes per hour by least squares; none with under 10 samples or 30 minutes.
  std::optional<double> Rate() const;
  // Hours until `available` bytes are used up; none below 1 MiB per hour.
  std::optional<double> FullInHours(uint64_t available) const;

  std::size_t size() const { return ts_.size(); }

 private:
  std::deque<int64_t> ts_;  // Unix seconds, in time order
  std::deque<double> used_;
};

FillTracker NewFillTracker();

struct DiskPass {
  std::optional<std::vector<DiskOut>> disks;  // unset when no mount qualified
  double max_pct = 0;                         // highest rounded Pct, 0 when none
};

using StatDiskFn = std::function<Result<DiskStat>(const std::string&)>;

// The per-mount pass of a sample: measures each mount, feeds its tracker in
// `fill` (created on first sight) and drops the trackers of mounts not seen.
DiskPass sampleDisks(const std::vector<Mount>& mounts, int64_t now_unix, std::map<std::string, FillTracker>& fill,
                     const StatDiskFn& stat = statDisk);

}  // namespace agent
