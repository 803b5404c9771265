// The outbox turns the collector's state into report messages: it numbers
// them, keeps the inventory as last refreshed, paces event messages, and
// remembers in inventory.json what the server was last told, so that later
// inventory changes travel as differences. The file is written by SaveState,
// which the service calls only once the reports that told the server are safe
// (in the spool or delivered): a report lost on the way must not be recorded
// as sent.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clock.h"
#include "collector.h"
#include "error.h"
#include "inventory_diff.h"
#include "messages.h"
#include "state_files.h"

namespace agent {

// What the server has been told; the content of inventory.json.
struct invState {
  Inv Sent;                 // the lists as last sent, by a full inventory or an event's differences
  int64_t InstalledAt = 0;  // Unix seconds of the first full inventory ever sent; 0 never
  int64_t HashDay = 0;      // UTC day of the last rollup that carried inv_hash; 0 never
};

// The compact JSON of the state file, and back; decoding fails on anything
// that is not such an object.
Result<std::string> EncodeState(const invState& state);
Result<invState> DecodeState(std::string_view json);

class Outbox {
 public:
  // Loads the state file when persist is set.
  Outbox(Collector& c, bool persist);

  // Whether a full inventory is due: none sent yet, or the server asked for one.
  bool NeedFull() const;
  // The server asked for a full inventory. Safe from any thread.
  void Resync();
  // Rebuilds the current inventory from the collector and the inventory readers.
  void RefreshInventory();

  InventoryMsg Full(const Instant& now);
  HeartbeatMsg Heartbeat(const Instant& now, int64_t spooled);
  RollupMsg Rollup(const Instant& now);
  // An event message, or none when the gap since the last one has not passed
  // or there is nothing to report.
  std::optional<EventMsg> Event(const Instant& now, Duration gap);

  // Writes the state file when a report changed what the server was told.
  void SaveState();

  const invState& state() const { return state_; }
  const Inv& current() const { return cur_; }

 private:
  Header header(std::string_view kind, const Instant& now);
  std::optional<std::vector<PortOut>> portDetails(const std::vector<std::string>& keys) const;
  void save();  // marks the state for the next SaveState
  std::string path() const;

  Collector& c_;
  const bool persist_;
  invState state_;
  bool haveFull_ = false;
  bool unsaved_ = false;
  std::atomic<bool> resync_{false};
  int64_t seq_ = 0;
  std::optional<Instant> lastEvt_;
  Inv cur_;
};

std::unique_ptr<Outbox> NewOutbox(Collector& c, bool persist);

}  // namespace agent
