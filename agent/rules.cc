/*
 * Turns each sample of memory, swap, load and per-mount disk and inode figures into alert events
 * with hysteresis. Update calls step once per key, and step raises only when a bad condition has
 * held for its delay. The key then stays active until the good condition has held long enough, so
 * each bad run gives one event. State lives in st_ by key. Caller signals raise at once and stay
 * active until absent for a linger period, and Active lists the keys currently firing.
 */
#include "rules.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace agent {
namespace {

// Each delay is how long a bad condition must hold before step raises. With kSlack, the 120 second
// disk delay fires once a sample lands 119 seconds after the first bad one.
constexpr Duration kDiskDelay = 120 * kSecond;
constexpr Duration kMemoryDelay = 600 * kSecond;
constexpr Duration kSwapDelay = 600 * kSecond;
constexpr Duration kLoadDelay = 900 * kSecond;
// One second of slack on both sides, so a sample that arrives a little early
// still counts.
constexpr Duration kSlack = kSecond;
// A rule clears after 299 seconds of good samples. Between the bad and good thresholds the state
// neither raises nor clears.
constexpr Duration kClearAfter = 300 * kSecond - kSlack;
constexpr Duration kSignalLinger = 300 * kSecond;

constexpr std::string_view kDiskPrefix = "disk:";
constexpr std::string_view kInodePrefix = "inode:";

// Whole minutes since the start of the bad run, rounded to the nearest.
int64_t minutesSince(const Instant& now, const std::optional<Instant>& since) {
  if (!since) return 0;
  double minutes = static_cast<double>(now.Since(*since)) / static_cast<double>(kMinute);
  // Adding one half rounds to the nearest minute: 90 seconds is 1.5 minutes and reports 2.
  return static_cast<int64_t>(minutes + 0.5);
}

DetailValue optionalNumber(const std::optional<double>& v) {
  if (v) return *v;
  return std::monostate{};
}

DetailValue firstOrNull(const std::vector<Proc>& list) {
  if (list.empty()) return std::monostate{};
  return list.front();
}

// The mount point of a per-mount key, or none for any other key.
std::optional<std::string_view> mountOfKey(std::string_view key) {
  for (std::string_view prefix : {kDiskPrefix, kInodePrefix}) {
    // The length test keeps a bare "disk:" or "inode:" from counting as a mount.
    if (key.size() > prefix.size() && key.starts_with(prefix)) return key.substr(prefix.size());
  }
  return std::nullopt;
}

}  // namespace

bool Rules::step(const std::string& key, const Instant& now, bool bad, bool good, Duration delay) {
  // operator[] creates a fresh inactive state for an unseen key.
  ruleState& s = st_[key];
  if (bad) {
    if (!s.badSince) s.badSince = now;
  } else {
    s.badSince.reset();
  }
  if (good) {
    if (!s.goodSince) s.goodSince = now;
  } else {
    s.goodSince.reset();
  }
  // badSince is set just above whenever bad holds, so the dereference always has a value.
  // Returning true only on the inactive-to-active step gives one event per bad run.
  if (!s.active && bad && now.Since(*s.badSince) >= delay - kSlack) {
    s.active = true;
    return true;
  }
  // A key that goes bad again before it clears stays active and raises nothing.
  if (s.active && good && now.Since(*s.goodSince) >= kClearAfter) s.active = false;
  return false;
}

std::vector<Event> Rules::Update(const Instant& now, double mem_pct, double swap_rate, double swap_pct, double load1,
                                 int cores, const std::optional<std::vector<DiskOut>>& disks,
                                 const std::vector<Proc>& top_cpu, const std::vector<Proc>& top_mem,
                                 const std::map<std::string, Signal>& signals) {
  std::vector<Event> events;
  const int64_t at = now.UnixSeconds();
  auto raise = [&](std::string kind, std::string key, std::optional<DetailMap> detail) {
    events.push_back(Event{std::move(kind), std::move(key), at, std::move(detail)});
  };

  std::set<std::string, std::less<>> mounts;
  if (disks) {
    for (const DiskOut& d : *disks) {
      mounts.insert(d.Mount);
      std::string key = std::string(kDiskPrefix) + d.Mount;
      // Disk is bad at 90 percent or under 48 hours to full. It is good only below 87 percent with
      // no forecast or a forecast of 72 hours or more.
      bool bad = d.Pct >= 90 || (d.FullInH && *d.FullInH < 48);
      bool good = d.Pct < 87 && (!d.FullInH || *d.FullInH >= 72);
      if (step(key, now, bad, good, kDiskDelay)) {
        raise("disk", key,
              DetailMap{{"mount", d.Mount},
                        {"pct", d.Pct},
                        {"full_in_h", optionalNumber(d.FullInH)},
                        {"rate_bph", optionalNumber(d.RateBPH)},
                        {"total", d.Total},
                        {"used", d.Used}});
      }
      key = std::string(kInodePrefix) + d.Mount;
      if (step(key, now, d.InodesPct >= 90, d.InodesPct < 87, kDiskDelay)) {
        raise("inode", key, DetailMap{{"mount", d.Mount}, {"pct", d.InodesPct}});
      }
    }
  }

  // Drops the state of every mount not in this sample, including all per-mount keys when disks is
  // absent, so a returning mount starts afresh.
  for (auto it = st_.begin(); it != st_.end();) {
    std::optional<std::string_view> mount = mountOfKey(it->first);
    if (mount && !mounts.contains(*mount)) {
      it = st_.erase(it);
    } else {
      ++it;
    }
  }

  if (step("memory", now, mem_pct >= 95, mem_pct < 90, kMemoryDelay)) {
    raise("memory", "memory",
          DetailMap{
              {"pct", mem_pct}, {"minutes", minutesSince(now, st_["memory"].badSince)}, {"top", firstOrNull(top_mem)}});
  }

  if (step("swap", now, swap_rate >= 500, swap_rate < 100, kSwapDelay)) {
    raise("swap", "swap",
          DetailMap{{"rate", swap_rate}, {"pct", swap_pct}, {"minutes", minutesSince(now, st_["swap"].badSince)}});
  }

  // Cores below one count as one. With 4 cores, load raises above 8 and clears below 6.
  const double c = std::max(cores, 1);
  const double limit = 2 * c;
  if (step("load", now, load1 > limit, load1 < 1.5 * c, kLoadDelay)) {
    raise("load", "load",
          DetailMap{{"load", load1},
                    {"cores", static_cast<int64_t>(cores)},
                    {"limit", limit},
                    {"minutes", minutesSince(now, st_["load"].badSince)},
                    {"top", firstOrNull(top_cpu)}});
  }

  for (const auto& [key, signal] : signals) {
    lastSeen_[key] = now;
    auto it = st_.find(key);
    // A signal already active raises nothing again. It stays active until the linger loop below
    // erases its state.
    if (it != st_.end() && it->second.active) continue;
    st_[key] = ruleState{.badSince = now, .goodSince = std::nullopt, .active = true};
    raise(signal.Kind, key, signal.Detail);
  }

  for (auto it = lastSeen_.begin(); it != lastSeen_.end();) {
    // A signal unseen for 300 seconds loses its state, so its next appearance raises again.
    if (!signals.contains(it->first) && now.Since(it->second) >= kSignalLinger) {
      st_.erase(it->first);
      it = lastSeen_.erase(it);
    } else {
      ++it;
    }
  }

  return events;
}

std::vector<std::string> Rules::Active() const {
  std::vector<std::string> keys;
  for (const auto& [key, s] : st_) {
    if (s.active) keys.push_back(key);
  }
  return keys;  // std::map order is ascending byte order already
}

std::unique_ptr<Rules> NewRules() { return std::make_unique<Rules>(); }

}  // namespace agent
