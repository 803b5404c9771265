// What the samples leave for the reports: the latest snapshot and host facts,
// the per-minute accumulators, the rule events not yet reported, the
// threshold rules themselves, and what the latest inventory refresh could not
// read or left out at its caps. The collector writes it after each sample and
// the outbox reads and clears it, both on the run loop's thread, so it has no
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "messages.h"
#include "rules.h"

namespace agent {

// One minute's sums and maxima of the samples taken in it.
struct minuteAgg {
  int n = 0;
  double cpu = 0, cpuMax = 0, load = 0, mem = 0, memMax = 0, swap = 0, swapIO = 0, rx = 0, tx = 0, disk = 0;
};

// What the latest inventory refresh could not read, and the entries its caps
// left out (0 for a whole list).
struct InventoryGaps {
  std::vector<std::string> cronUnreadable;
  std::vector<std::string> sshUnreadable;
  std::size_t cronCut = 0;
  std::size_t sshCut = 0;
};

// Rule events wait for the next event report; only the newest are kept.
inline constexpr std::size_t kMaxPendingEvents = 100;

class SampleState {
 public:
  SampleState();

  // The snapshot and host facts of the latest sample.
  void SetSnapshot(Current current, HostInfo host);
  const Current& current() const { return current_; }
  const HostInfo& hostInfo() const { return host_; }

  // Adds one sample's figures (n = 1, sums equal to maxima) or a partial
  // accumulator to the minute that starts at minute_start, Unix seconds.
  void AddToMinute(int64_t minute_start, const minuteAgg& figures);
  const std::map<int64_t, minuteAgg>& minutes() const { return minutes_; }
  // The minutes accumulated since the last take, oldest first; none remain.
  std::map<int64_t, minuteAgg> TakeMinutes();

  // Rule events raised by a sample, kept for the next event report.
  void AddEvents(std::vector<Event> raised);
  const std::vector<Event>& pendingEvents() const { return pending_; }
  void ClearPendingEvents() { pending_.clear(); }

  // The threshold rules and the active problems they hold.
  Rules& rules() { return *rules_; }
  const Rules& rules() const { return *rules_; }

  void SetInventoryGaps(InventoryGaps gaps) { inventoryGaps_ = std::move(gaps); }
  const InventoryGaps& inventoryGaps() const { return inventoryGaps_; }

 private:
  Current current_;
  HostInfo host_;
  std::map<int64_t, minuteAgg> minutes_;  // by Unix second of the minute's start
  std::vector<Event> pending_;            // oldest first, the newest kMaxPendingEvents
  std::unique_ptr<Rules> rules_;
  InventoryGaps inventoryGaps_;
};

}  // namespace agent
