// The wire records: the plain structs that the samplers, the rules and the
// scans fill and the reports carry, so that a sampler names what it produces
// without knowing how a report encodes it (messages.h writes them as JSON).
// The reported process is Proc of procs.h, in its reported form.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "procs.h"

namespace agent {

// A list that may be null: null means "never produced", empty means "looked
// and found nothing". The two are written differently (null and []).
using StringList = std::optional<std::vector<std::string>>;

// --- Disks ---

struct DiskOut {
  std::string Mount;
  std::string FS;
  uint64_t Total = 0;  // bytes
  uint64_t Used = 0;
  double Pct = 0;                 // one decimal
  double InodesPct = 0;           // one decimal
  std::optional<double> RateBPH;  // whole bytes per hour, may be negative
  std::optional<double> FullInH;  // one decimal
};

// --- Listening ports ---

struct PortOut {
  std::string Proto;  // "tcp" or "udp", for IPv4 and IPv6 alike
  std::string Addr;   // local address in text form
  int Port = 0;
  bool Local = false;  // bound to a loopback address
  int PID = 0;         // owning process; 0 when not found
  std::string Name;    // owning process name
  std::string User;    // owning user

  // "tcp/22", "udp/53/local": protocol, port, and "/local" for loopback.
  std::string Key() const {
    std::string key = Proto + "/" + std::to_string(Port);
    if (Local) key += "/local";
    return key;
  }
};

// --- Web roots ---

// Web-root changes: paths ascending, each list at most 50 and null when empty;
// the counters hold the numbers before the cut.
struct WebChanges {
  StringList Added;
  StringList Changed;
  StringList Removed;
  int64_t NAdded = 0;
  int64_t NChanged = 0;
  int64_t NRemoved = 0;
  int64_t Files = 0;  // watched files in the latest walk
  bool Truncated = false;
  // Not reported: paths the lists left out, for the agent's own note that
  // the lists were cut.
  int64_t Cut = 0;

  bool Empty() const { return NAdded + NChanged + NRemoved == 0; }
};

// Summary of the latest walk.
struct WebRootOut {
  std::vector<std::string> Roots;  // as configured
  int64_t Files = 0;
  int64_t LastScan = 0;   // Unix seconds; 0 omitted
  bool Baseline = false;  // the walk had nothing to compare with
  std::optional<WebChanges> Changes;
};

// --- Rule events and process signals ---

// One value of an event's detail map: null, a string, a number, or a process
// in reported form.
struct DetailValue : std::variant<std::monostate, std::string, double, int64_t, uint64_t, Proc> {
  using variant::variant;
  DetailValue(const char* text) : variant(std::string(text)) {}
  DetailValue(int value) : variant(static_cast<int64_t>(value)) {}
};

using DetailMap = std::map<std::string, DetailValue>;

// A raised problem, or a process signal of the current sample.
struct Event {
  std::string Kind;
  std::string Key;
  int64_t At = 0;                   // Unix seconds of the sample that raised it
  std::optional<DetailMap> Detail;  // null when the event has none
};

using Signal = Event;

// --- The snapshot of one sample ---

struct MemOut {
  uint64_t Total = 0;      // bytes
  uint64_t Available = 0;  // bytes
  double UsedPct = 0;      // one decimal
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  double SwapPct = 0;
};

struct HostInfo {
  std::string Hostname;
  std::string OS;
  std::string Kernel;
  std::string Arch;
  int Cores = 0;
  int64_t BootTime = 0;  // Unix seconds
  int64_t UptimeS = 0;
};

// The snapshot of one sample.
struct Current {
  int64_t At = 0;  // Unix seconds
  double CPU = 0;  // busy percent since the previous sample
  std::array<double, 3> Load = {0, 0, 0};
  MemOut Mem;
  std::optional<std::vector<DiskOut>> Disks;  // null when no disk qualified
  double RX = 0;                              // bytes per second, whole
  double TX = 0;
  int Procs = 0;
  std::vector<Proc> TopCPU;  // reported form, at most 10
  std::vector<Proc> TopMem;
  std::optional<std::vector<PortOut>> Ports;  // null when none; always null in a rollup
};

}  // namespace agent
