/*
 * Implements SampleState's mutators: folding figures into a minute's accumulator, handing over all
 * minutes at once, and a pending-event list bounded to the newest kMaxPendingEvents.
 */
#include "sample_state.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace agent {

SampleState::SampleState() : rules_(NewRules()) {}

void SampleState::SetSnapshot(Current current, HostInfo host) {
  current_ = std::move(current);
  host_ = std::move(host);
}

void SampleState::AddToMinute(int64_t minute_start, const minuteAgg& figures) {
  minuteAgg& agg = minutes_[minute_start];
  agg.n += figures.n;
  agg.cpu += figures.cpu;
  agg.cpuMax = std::max(agg.cpuMax, figures.cpuMax);
  agg.load += figures.load;
  agg.mem += figures.mem;
  agg.memMax = std::max(agg.memMax, figures.memMax);
  agg.swap += figures.swap;
  agg.swapIO += figures.swapIO;
  agg.rx += figures.rx;
  agg.tx += figures.tx;
  // disk keeps the largest value rather than a sum, unlike the other non-max fields.
  agg.disk = std::max(agg.disk, figures.disk);
}

std::map<int64_t, minuteAgg> SampleState::TakeMinutes() {
  std::map<int64_t, minuteAgg> taken;
  // Swapping hands over the map and leaves minutes_ empty in one step.
  taken.swap(minutes_);
  return taken;
}

void SampleState::AddEvents(std::vector<Event> raised) {
  pending_.insert(pending_.end(), std::make_move_iterator(raised.begin()), std::make_move_iterator(raised.end()));
  // Only the oldest are dropped: 95 pending plus 10 raised erases the first 5.
  if (pending_.size() > kMaxPendingEvents) pending_.erase(pending_.begin(), pending_.end() - kMaxPendingEvents);
}

}  // namespace agent
