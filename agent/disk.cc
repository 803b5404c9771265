// Disks: picks the real, persistent file systems from the mount table,
// measures them with statfs, and fits a least-squares line through each mount
// point's recent used bytes to tell how fast it fills.
#include "disk.h"

#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <utility>

#include "round.h"
#include "text.h"

namespace agent {

namespace {

// File systems that hold data which outlives a reboot. Everything else
// (tmpfs, overlay, squashfs, network and FUSE file systems) is left out.
constexpr std::array<std::string_view, 16> kKeptTypes = {
    "ext2",     "ext3", "ext4",  "xfs",  "btrfs", "zfs",      "f2fs",    "jfs",
    "reiserfs", "vfat", "exfat", "ntfs", "ntfs3", "bcachefs", "hfsplus", "ufs",
};

// Pseudo file systems and trees that container runtimes and snaps fill with
// mounts of their own.
constexpr std::array<std::string_view, 8> kExcludedPrefixes = {
    "/proc", "/sys", "/dev", "/run", "/snap", "/var/lib/docker", "/var/lib/containers", "/var/snap",
};

constexpr std::string_view kSeparator = " - ";
constexpr std::string_view kDevPrefix = "/dev/";

constexpr std::size_t kMinSamples = 10;
constexpr int64_t kMinSpan = 1800;        // seconds of history before a rate
constexpr double kMinFillRate = 1048576;  // bytes per hour; slower growth gives no time to full
constexpr double kSecondsPerHour = 3600;

// File systems served over a network or by a daemon: a dead server or a stuck
// daemon holds every call on them for as long as it lasts.
constexpr std::array<std::string_view, 14> kRemoteTypes = {
    "nfs",       "nfs4",   "cifs", "smb3", "smbfs", "9p",    "ceph",
    "glusterfs", "lustre", "afs",  "coda", "ncpfs", "ocfs2", "gfs2",
};

bool keptType(std::string_view type) {
  return std::find(kKeptTypes.begin(), kKeptTypes.end(), type) != kKeptTypes.end();
}

// The first N fields of text, without building a vector per line; returns
// how many there were (at most N).
template <std::size_t N>
std::size_t leadingFields(std::string_view text, std::array<std::string_view, N>& out) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (n < N) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i == text.size()) break;
    std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    out[n++] = text.substr(start, i - start);
  }
  return n;
}

// A kept line before de-duplication.
struct Candidate {
  std::string key;
  std::string point;
  std::string_view type;
  std::string_view source;
  std::size_t line;  // order in the table, so that the first line wins ties
};

// Exact differences of Unix times: no clock reading, however wild, can
// overflow them.
__int128 secondsBetween(int64_t from, int64_t to) { return static_cast<__int128>(to) - from; }

}  // namespace

std::vector<Mount> ParseMountInfo(std::string_view content) {
  std::vector<Candidate> candidates;
  LineReader lines(content, kProcStatLineLimit);
  std::string_view line;
  for (std::size_t n = 0; lines.Next(line); n++) {
    std::size_t sep = line.find(kSeparator);
    if (sep == std::string_view::npos) continue;
    // Checking the type first rejects most lines before their front is split.
    std::array<std::string_view, 2> after;
    if (leadingFields(line.substr(sep + kSeparator.size()), after) < after.size()) continue;
    std::string_view type = after[0];
    std::string_view source = after[1];
    if (!keptType(type)) continue;
    std::array<std::string_view, 5> before;
    if (leadingFields(line.substr(0, sep), before) < before.size()) continue;
    std::string point = unescapeMount(before[4]);
    if (skipMountPoint(point)) continue;

    // A device is named by its source when that is a device node; ZFS
    // datasets and the like share one, so their numbers tell them apart.
    std::string key;
    if (source.starts_with(kDevPrefix)) {
      key = source;
    } else {
      std::string_view numbers = before[2];
      key.reserve(numbers.size() + 1 + source.size());
      key.append(numbers).append("|").append(source);
    }
    candidates.push_back(Candidate{std::move(key), std::move(point), type, source, n});
  }

  // Each device once, at its shortest mount point; the earliest line of
  // equal length wins, which is what keeping the first one seen gives.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    int order = a.key.compare(b.key);
    return order != 0 ? order < 0 : a.line < b.line;
  });
  std::vector<Mount> mounts;
  for (std::size_t i = 0; i < candidates.size();) {
    std::size_t best = i;
    std::size_t j = i + 1;
    for (; j < candidates.size() && candidates[j].key == candidates[i].key; j++) {
      if (candidates[j].point.size() < candidates[best].point.size()) best = j;
    }
    Candidate& c = candidates[best];
    mounts.push_back(Mount{std::move(c.point), std::string(c.type), std::string(c.source)});
    i = j;
  }
  std::sort(mounts.begin(), mounts.end(), [](const Mount& a, const Mount& b) { return a.Point < b.Point; });
  return mounts;
}

bool remoteType(std::string_view type) {
  // fuse, fuseblk and every fuse.<daemon> (sshfs, glusterfs, s3fs, ...).
  if (type.starts_with("fuse")) return true;
  return std::find(kRemoteTypes.begin(), kRemoteTypes.end(), type) != kRemoteTypes.end();
}

std::vector<std::string> RemoteMountPoints(std::string_view content) {
  std::vector<std::string> points;
  LineReader lines(content, kProcStatLineLimit);
  std::string_view line;
  while (lines.Next(line)) {
    std::size_t sep = line.find(kSeparator);
    if (sep == std::string_view::npos) continue;
    std::array<std::string_view, 1> type;
    if (leadingFields(line.substr(sep + kSeparator.size()), type) < type.size() || !remoteType(type[0])) continue;
    std::array<std::string_view, 5> before;
    if (leadingFields(line.substr(0, sep), before) < before.size()) continue;
    points.push_back(unescapeMount(before[4]));
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

bool OnMount(std::string_view path, std::string_view point) {
  if (!path.starts_with(point)) return false;
  return path.size() == point.size() || point.ends_with('/') || path[point.size()] == '/';
}

std::string unescapeMount(std::string_view field) {
  if (field.find('\\') == std::string_view::npos) return std::string(field);
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  std::size_t i = 0;
  while (i < field.size()) {
    if (field[i] == '\\' && field.size() - i > 3 && octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
      int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 255) {
        out += static_cast<char>(value);
        i += 4;
        continue;
      }
    }
    out += field[i];
    i++;
  }
  return out;
}

bool skipMountPoint(std::string_view point) {
  for (std::string_view prefix : kExcludedPrefixes) {
    if (point.starts_with(prefix) && (point.size() == prefix.size() || point[prefix.size()] == '/')) return true;
  }
  return false;
}

DiskStat diskStatFrom(const StatfsFields& f) {
  DiskStat s;
  s.total = f.blocks * f.bsize;
  // Some file systems report more free than total blocks for a moment;
  // that is no usage at all rather than a wrapped-around one.
  s.used = f.bfree * f.bsize > s.total ? 0 : (f.blocks - f.bfree) * f.bsize;
  s.available = f.bavail * f.bsize;
  s.inodes = f.files;
  s.inodes_free = f.ffree;
  // The share of what unprivileged users can reach: the
  // blocks reserved for root are neither used nor available.
  uint64_t usable = s.used + s.available;
  if (usable != 0) s.used_pct = static_cast<double>(s.used) * 100 / static_cast<double>(usable);
  if (f.files != 0 && f.ffree <= f.files) {
    s.inodes_pct = static_cast<double>(f.files - f.ffree) * 100 / static_cast<double>(f.files);
  }
  return s;
}

Result<DiskStat> statDisk(const std::string& path) {
  struct statfs st;
  if (statfs(path.c_str(), &st) != 0) return Fail(ErrnoError(errno, "statfs " + path));
  return diskStatFrom(StatfsFields{
      .bsize = static_cast<uint64_t>(st.f_bsize),
      .blocks = static_cast<uint64_t>(st.f_blocks),
      .bfree = static_cast<uint64_t>(st.f_bfree),
      .bavail = static_cast<uint64_t>(st.f_bavail),
      .files = static_cast<uint64_t>(st.f_files),
      .ffree = static_cast<uint64_t>(st.f_ffree),
  });
}

// --- FillTracker ---

FillTracker NewFillTracker() { return FillTracker(); }

void FillTracker::Add(int64_t t, double used) {
  ts_.push_back(t);
  used_.push_back(used);
  while (secondsBetween(ts_.front(), t) > Window) {
    ts_.pop_front();
    used_.pop_front();
  }
}

std::optional<double> FillTracker::Rate() const {
  std::size_t n = ts_.size();
  if (n < kMinSamples) return std::nullopt;
  if (secondsBetween(ts_.front(), ts_.back()) < kMinSpan) return std::nullopt;
  // Hours from the oldest sample keep x small, so the sums stay exact enough.
  double oldest = static_cast<double>(ts_.front());
  double sx = 0, sxx = 0, sxy = 0, sy = 0;
  auto used = used_.begin();
  for (int64_t t : ts_) {
    double x = (static_cast<double>(t) - oldest) / kSecondsPerHour;
    double y = *used++;
    sx += x;
    sxx += x * x;
    sxy += x * y;
    sy += y;
  }
  double count = static_cast<double>(n);
  double d = count * sxx - sx * sx;
  if (d == 0) return std::nullopt;
  return (count * sxy - sx * sy) / d;
}

std::optional<double> FillTracker::FullInHours(uint64_t available) const {
  std::optional<double> rate = Rate();
  if (!rate || *rate < kMinFillRate) return std::nullopt;
  return static_cast<double>(available) / *rate;
}

// --- the per-sample pass ---

DiskPass sampleDisks(const std::vector<Mount>& mounts, int64_t now_unix, std::map<std::string, FillTracker>& fill,
                     const StatDiskFn& stat) {
  DiskPass pass;
  std::vector<std::string_view> seen;
  seen.reserve(mounts.size());
  for (const Mount& m : mounts) {
    Result<DiskStat> st = stat(m.Point);
    if (!st || st->total == 0) continue;
    seen.push_back(m.Point);
    auto tracker = fill.find(m.Point);
    if (tracker == fill.end()) tracker = fill.emplace(m.Point, NewFillTracker()).first;
    tracker->second.Add(now_unix, static_cast<double>(st->used));

    DiskOut out;
    out.Mount = m.Point;
    out.FS = m.FSType;
    out.Total = st->total;
    out.Used = st->used;
    out.Pct = round1(st->used_pct);
    out.InodesPct = round1(st->inodes_pct);
    if (std::optional<double> rate = tracker->second.Rate()) {
      out.RateBPH = std::trunc(*rate);
      if (std::optional<double> hours = tracker->second.FullInHours(st->available)) out.FullInH = round1(*hours);
    }
    pass.max_pct = std::max(pass.max_pct, out.Pct);
    if (!pass.disks) pass.disks.emplace();
    pass.disks->push_back(std::move(out));
  }

  // A mount missing from this sample loses its history: when it comes back
  // it may be another file system under the same name.
  std::sort(seen.begin(), seen.end());
  for (auto it = fill.begin(); it != fill.end();) {
    if (std::binary_search(seen.begin(), seen.end(), it->first)) {
      ++it;
    } else {
      it = fill.erase(it);
    }
  }
  return pass;
}

}  // namespace agent
