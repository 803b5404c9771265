// Threshold rules with hysteresis: a problem must hold for its delay before it
// is raised (one event), and must be clearly over for five minutes before it
// counts as gone (no event). Process signals enter as keys that are raised at
// once and forgotten five minutes after they were last seen.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clock.h"
#include "procs.h"
#include "records.h"

namespace agent {

class Rules {
 public:
  // Observes every rule and signal for one sample and returns the events raised,
  // threshold rules first, then signals in ascending key order.
  std::vector<Event> Update(const Instant& now, double mem_pct, double swap_rate, double swap_pct, double load1,
                            int cores, const std::optional<std::vector<DiskOut>>& disks,
                            const std::vector<Proc>& top_cpu, const std::vector<Proc>& top_mem,
                            const std::map<std::string, Signal>& signals);

  // Keys of every active rule and signal, ascending; empty when none.
  std::vector<std::string> Active() const;

  // One observation of a key; true when it raised the key.
  bool step(const std::string& key, const Instant& now, bool bad, bool good, Duration delay);

 private:
  struct ruleState {
    std::optional<Instant> badSince;   // start of the unbroken run of bad observations
    std::optional<Instant> goodSince;  // the same for good ones
    bool active = false;
  };

  std::map<std::string, ruleState> st_;      // rule keys and signal keys side by side
  std::map<std::string, Instant> lastSeen_;  // signal key to when it was last present
};

std::unique_ptr<Rules> NewRules();

}  // namespace agent
