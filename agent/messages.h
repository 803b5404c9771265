// The report messages: the heartbeat, rollup, event and inventory messages,
// with the JSON encoding of them and of the wire records they carry
// (records.h). Members are written in the order of the wire schema; which
// are omitted when empty, and whether an empty list is null or [], is fixed
// per member.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "inventory_diff.h"
#include "json.h"
#include "records.h"

namespace agent {

// One row of a rollup's per-minute table.
struct Minute {
  int64_t T = 0;  // start of the minute, Unix seconds
  double CPU = 0, CPUMax = 0, Load1 = 0, Mem = 0, MemMax = 0, Swap = 0, SwapIO = 0, RX = 0, TX = 0, Disk = 0;
  int N = 0;
};

struct AgentInfo {
  std::string Version;
  bool Root = false;
  int64_t UID = 0;
  std::vector<std::string> Skipped;  // [] when none
  int64_t SampleS = 0;
  int64_t ReportS = 0;
  int64_t StartedAt = 0;
};

struct Header {
  int V = 1;
  std::string Type;  // "heartbeat", "rollup", "event" or "inventory"
  int64_t T = 0;     // Unix seconds
  int64_t Seq = 0;
  std::string Version;
};

struct HeartbeatMsg {
  Header header;
  int64_t UptimeS = 0;
  double CPU = 0;
  double Mem = 0;
  double Disk = 0;
  std::string DiskMount;
  std::optional<double> FullInH;  // omitted when no disk has one
  std::vector<std::string> Active;
  int64_t Spooled = 0;
};

struct RollupMsg {
  Header header;
  AgentInfo Agent;
  HostInfo Host;
  std::optional<std::vector<Minute>> Minutes;  // null when none
  ::agent::Current Current;
  std::vector<std::string> Active;
  std::map<std::string, std::string> InvHash;  // omitted when empty
  std::optional<WebRootOut> WebRoot;           // omitted until a scan has run
};

struct EventMsg {
  Header header;
  std::vector<Event> Events;               // omitted when empty
  std::map<std::string, SetDiff> InvDiff;  // omitted when empty
  std::vector<PortOut> Ports;              // omitted when empty
  std::optional<WebChanges> Web;           // omitted when none
};

struct InventoryMsg {
  Header header;
  std::string Reason;  // "install" or "resync"
  Inv Inventory;
  std::optional<std::vector<PortOut>> Ports;  // null when none
};

using Report = std::variant<HeartbeatMsg, RollupMsg, EventMsg, InventoryMsg>;

// The `type` of the report's header.
std::string_view kind(const Report& report);

// The compact JSON of a report; fails when a number is not finite.
Result<std::string> EncodeJSON(const Report& report);

// Writers of the nested records, for the state files and for tests.
void WriteJson(JsonWriter& w, const Proc& proc);  // the reported members only
void WriteJson(JsonWriter& w, const DiskOut& disk);
void WriteJson(JsonWriter& w, const PortOut& port);
void WriteJson(JsonWriter& w, const Event& event);
void WriteJson(JsonWriter& w, const Inv& inv);
void WriteJson(JsonWriter& w, const Current& current);

}  // namespace agent
