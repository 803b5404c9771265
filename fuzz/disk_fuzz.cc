// Feeds arbitrary bytes to the mount-table parser and the escape decoder, and
// drives a fill tracker and the usage arithmetic with numbers taken from the
// same bytes. Checks what must hold for any input: kept mounts sorted, of a
// kept type and outside the excluded trees; finite rates and hours.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "disk.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// An independent copy of the kept types, so that a slip in the parser's own
// table shows.
const std::set<std::string_view> kKept = {"ext2",     "ext3", "ext4",  "xfs",  "btrfs", "zfs",      "f2fs",    "jfs",
                                          "reiserfs", "vfat", "exfat", "ntfs", "ntfs3", "bcachefs", "hfsplus", "ufs"};

// Reads little-endian integers from the input, zeros past its end.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  template <typename T>
  T Next() {
    T out{};
    uint8_t raw[sizeof(T)] = {};
    for (size_t i = 0; i < sizeof(T) && pos_ < size_; i++) raw[i] = data_[pos_++];
    std::memcpy(&out, raw, sizeof(T));
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void CheckMounts(const std::vector<agent::Mount>& mounts) {
  std::set<std::string_view> devices;
  for (size_t i = 0; i < mounts.size(); i++) {
    const agent::Mount& m = mounts[i];
    Check(!m.Point.empty() && !m.Source.empty());
    Check(kKept.count(m.FSType) == 1);
    Check(!agent::skipMountPoint(m.Point));
    if (i > 0) Check(mounts[i - 1].Point <= m.Point);
    // A device node is reported once, whatever its numbers.
    if (m.Source.starts_with("/dev/")) Check(devices.insert(m.Source).second);
  }
}

void CheckTracker(const agent::FillTracker& f, uint64_t available) {
  std::optional<double> rate = f.Rate();
  std::optional<double> hours = f.FullInHours(available);
  if (rate) Check(std::isfinite(*rate));
  Check(hours.has_value() == (rate && *rate >= 1048576));
  if (hours) Check(std::isfinite(*hours) && *hours >= 0);
  if (f.size() < 10) Check(!rate);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);

  std::vector<agent::Mount> mounts = agent::ParseMountInfo(content);
  CheckMounts(mounts);

  // Remote mount points: sorted, each once, and each on itself.
  std::vector<std::string> remote = agent::RemoteMountPoints(content);
  Check(std::adjacent_find(remote.begin(), remote.end(), std::greater_equal<std::string>()) == remote.end());
  for (const std::string& point : remote) Check(agent::OnMount(point, point));

  std::string decoded = agent::unescapeMount(content);
  Check(decoded.size() <= content.size());
  if (content.find('\\') == std::string_view::npos) Check(decoded == content);

  // A tracker fed from the bytes: a start time anywhere in int64, steps that
  // may go backwards or jump, and used bytes built from integers.
  Bytes in(data, size);
  agent::FillTracker tracker = agent::NewFillTracker();
  uint8_t window = in.Next<uint8_t>();
  if (window < 16) tracker.Window = int64_t{window} * 600;
  int64_t t = in.Next<int64_t>();
  for (int n = 0; n < 200 && !in.empty(); n++) {
    int16_t step = in.Next<int16_t>();
    // Mostly realistic minute-scale steps, sometimes a wrap past the end of int64.
    t = static_cast<int64_t>(static_cast<uint64_t>(t) + static_cast<uint64_t>(int64_t{step} * 8));
    uint32_t mantissa = in.Next<uint32_t>();
    uint8_t shift = in.Next<uint8_t>() % 40;
    double used = static_cast<double>(uint64_t{mantissa} << shift);
    tracker.Add(t, used);
    Check(tracker.size() >= 1);
    CheckTracker(tracker, in.Next<uint64_t>());
  }

  // Usage from counters small enough not to wrap: used stays within the total
  // and both shares within 0..100.
  Bytes counts(data, size);
  agent::StatfsFields f{.bsize = counts.Next<uint16_t>(),
                        .blocks = counts.Next<uint32_t>(),
                        .bfree = counts.Next<uint32_t>(),
                        .bavail = counts.Next<uint32_t>(),
                        .files = counts.Next<uint32_t>(),
                        .ffree = counts.Next<uint32_t>()};
  agent::DiskStat s = agent::diskStatFrom(f);
  Check(s.used <= s.total);
  Check(s.used_pct >= 0 && s.used_pct <= 100);
  Check(s.inodes_pct >= 0 && s.inodes_pct <= 100);

  // Two passes over the parsed mounts with that usage: trackers only for the
  // mounts reported, the highest share among them.
  std::map<std::string, agent::FillTracker> fill;
  fill["/not-mounted"] = agent::NewFillTracker();
  auto stat = [&](const std::string&) -> agent::Result<agent::DiskStat> { return s; };
  for (int64_t now : {int64_t{1'700'000'000}, int64_t{1'700'000'060}}) {
    agent::DiskPass pass = agent::sampleDisks(mounts, now, fill, stat);
    Check(pass.disks.has_value() == (s.total != 0 && !mounts.empty()));
    double max_pct = 0;
    if (pass.disks) {
      for (const agent::DiskOut& d : *pass.disks) max_pct = std::max(max_pct, d.Pct);
      Check(pass.disks->size() == mounts.size());
    }
    Check(pass.max_pct == max_pct);
    for (const auto& [point, tracker] : fill) {
      Check(std::any_of(mounts.begin(), mounts.end(), [&](const agent::Mount& m) { return m.Point == point; }));
    }
  }
  return 0;
}
