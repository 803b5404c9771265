/*
 * Turns each report into compact JSON by writing its members, in a fixed order, through a
 * JsonWriter. EncodeJSON dispatches on the Report variant to one WriteMessage overload. That
 * overload writes the header's members inline and then descends into per-record helpers. The
 * public WriteJson overloads for nested records are reached again through WriteList and
 * WriteDetail. Each member decides for itself whether it is left out when empty or unset, written
 * as null, or written as an empty array. The writer's calls return nothing, so any failure, such
 * as a non-finite number, reaches the caller only through Finish's result in EncodeJSON.
 */
#include "messages.h"

#include <type_traits>

namespace agent {
namespace {

// A plain vector always yields an array, so an empty one becomes [] rather than null.
void WriteStrings(JsonWriter& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const std::string& item : items) w.String(item);
  w.EndArray();
}

// An absent list is written as null, while a present but empty one goes on to become [].
void WriteStrings(JsonWriter& w, const StringList& items) {
  if (!items) {
    w.Null();
    return;
  }
  WriteStrings(w, *items);
}

// Each element is written by the WriteJson overload matching Record, so every record type listed
// here needs one declared in the header.
template <typename Record>
void WriteList(JsonWriter& w, const std::vector<Record>& records) {
  w.BeginArray();
  for (const Record& record : records) WriteJson(w, record);
  w.EndArray();
}

// Same as the vector form, but an unset optional becomes null instead of [].
template <typename Record>
void WriteList(JsonWriter& w, const std::optional<std::vector<Record>>& records) {
  if (!records) {
    w.Null();
    return;
  }
  WriteList(w, *records);
}

// The header's members go straight into the message object.
void WriteHeader(JsonWriter& w, const Header& h) {
  // No BeginObject here: the caller must already have opened the message object, so these five
  // keys sit beside the message's own members.
  w.Key("v");
  w.Int(h.V);
  w.Key("type");
  w.String(h.Type);
  w.Key("t");
  w.Int(h.T);
  w.Key("seq");
  w.Int(h.Seq);
  w.Key("version");
  w.String(h.Version);
}

void WriteMem(JsonWriter& w, const MemOut& mem) {
  w.BeginObject();
  w.Key("total");
  w.Uint(mem.Total);
  w.Key("available");
  w.Uint(mem.Available);
  w.Key("used_pct");
  w.Double(mem.UsedPct);
  w.Key("swap_total");
  w.Uint(mem.SwapTotal);
  w.Key("swap_used");
  w.Uint(mem.SwapUsed);
  w.Key("swap_pct");
  w.Double(mem.SwapPct);
  w.EndObject();
}

// with_ports chooses between the ports array and null. The rollup passes false, so a rollup's
// current block never carries ports even when they are set, while WriteJson(Current) passes true.
void WriteCurrent(JsonWriter& w, const Current& current, bool with_ports) {
  w.BeginObject();
  w.Key("at");
  w.Int(current.At);
  w.Key("cpu");
  w.Double(current.CPU);
  w.Key("load");
  w.BeginArray();
  // Every element of Load is written; a default Current gives [0,0,0].
  for (double load : current.Load) w.Double(load);
  w.EndArray();
  w.Key("mem");
  WriteMem(w, current.Mem);
  w.Key("disks");
  WriteList(w, current.Disks);
  w.Key("rx");
  w.Double(current.RX);
  w.Key("tx");
  w.Double(current.TX);
  w.Key("procs");
  w.Int(current.Procs);
  w.Key("top_cpu");
  WriteList(w, current.TopCPU);
  w.Key("top_mem");
  WriteList(w, current.TopMem);
  w.Key("ports");
  if (with_ports) {
    WriteList(w, current.Ports);
  } else {
    w.Null();
  }
  w.EndObject();
}

void WriteAgent(JsonWriter& w, const AgentInfo& agent) {
  w.BeginObject();
  w.Key("version");
  w.String(agent.Version);
  w.Key("root");
  w.Bool(agent.Root);
  w.Key("uid");
  w.Int(agent.UID);
  w.Key("skipped");
  WriteStrings(w, agent.Skipped);
  w.Key("sample_s");
  w.Int(agent.SampleS);
  w.Key("report_s");
  w.Int(agent.ReportS);
  w.Key("started_at");
  w.Int(agent.StartedAt);
  w.EndObject();
}

void WriteHost(JsonWriter& w, const HostInfo& host) {
  w.BeginObject();
  w.Key("hostname");
  w.String(host.Hostname);
  w.Key("os");
  w.String(host.OS);
  w.Key("kernel");
  w.String(host.Kernel);
  w.Key("arch");
  w.String(host.Arch);
  w.Key("cores");
  w.Int(host.Cores);
  w.Key("boot_time");
  w.Int(host.BootTime);
  w.Key("uptime_s");
  w.Int(host.UptimeS);
  w.EndObject();
}

void WriteMinute(JsonWriter& w, const Minute& m) {
  w.BeginObject();
  w.Key("t");
  w.Int(m.T);
  w.Key("cpu");
  w.Double(m.CPU);
  w.Key("cpu_max");
  w.Double(m.CPUMax);
  w.Key("load1");
  w.Double(m.Load1);
  w.Key("mem");
  w.Double(m.Mem);
  w.Key("mem_max");
  w.Double(m.MemMax);
  w.Key("swap");
  w.Double(m.Swap);
  w.Key("swap_io");
  w.Double(m.SwapIO);
  w.Key("rx");
  w.Double(m.RX);
  w.Key("tx");
  w.Double(m.TX);
  w.Key("disk");
  w.Double(m.Disk);
  w.Key("n");
  w.Int(m.N);
  w.EndObject();
}

// A side that is absent and a side that is empty are treated alike and left out. For example,
// Added unset and Removed ["tcp/8080"] give {"removed":["tcp/8080"]}, and a diff with neither side
// gives {}.
void WriteDiff(JsonWriter& w, const SetDiff& diff) {
  w.BeginObject();
  if (diff.Added && !diff.Added->empty()) {
    w.Key("added");
    WriteStrings(w, diff.Added);
  }
  if (diff.Removed && !diff.Removed->empty()) {
    w.Key("removed");
    WriteStrings(w, diff.Removed);
  }
  w.EndObject();
}

// Unlike WriteDiff, the three lists are always present here, as null or as an array, and the
// counts are always written.
void WriteChanges(JsonWriter& w, const WebChanges& changes) {
  w.BeginObject();
  w.Key("added");
  WriteStrings(w, changes.Added);
  w.Key("changed");
  WriteStrings(w, changes.Changed);
  w.Key("removed");
  WriteStrings(w, changes.Removed);
  w.Key("n_added");
  w.Int(changes.NAdded);
  w.Key("n_changed");
  w.Int(changes.NChanged);
  w.Key("n_removed");
  w.Int(changes.NRemoved);
  w.Key("files");
  w.Int(changes.Files);
  // truncated appears only when true, never as false.
  if (changes.Truncated) {
    w.Key("truncated");
    w.Bool(true);
  }
  w.EndObject();
}

void WriteWebRoot(JsonWriter& w, const WebRootOut& web) {
  w.BeginObject();
  w.Key("roots");
  WriteStrings(w, web.Roots);
  w.Key("files");
  w.Int(web.Files);
  // A LastScan of zero is taken as "no scan yet" and the key is left out.
  if (web.LastScan != 0) {
    w.Key("last_scan");
    w.Int(web.LastScan);
  }
  if (web.Baseline) {
    w.Key("baseline");
    w.Bool(true);
  }
  if (web.Changes) {
    w.Key("changes");
    WriteChanges(w, *web.Changes);
  }
  w.EndObject();
}

// Each alternative is written in its own JSON type. Any alternative not matched below, such as a
// Proc, goes to its WriteJson overload.
void WriteDetail(JsonWriter& w, const DetailValue& value) {
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The cast below hands std::visit the std::variant base of DetailValue, so the visitor
        // sees the variant's own alternatives.
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(v);
        } else {
          WriteJson(w, v);
        }
      },
      static_cast<const DetailValue::variant&>(value));
}

void WriteMessage(JsonWriter& w, const HeartbeatMsg& m) {
  w.BeginObject();
  WriteHeader(w, m.header);
  w.Key("uptime_s");
  w.Int(m.UptimeS);
  w.Key("cpu");
  w.Double(m.CPU);
  w.Key("mem");
  w.Double(m.Mem);
  w.Key("disk");
  w.Double(m.Disk);
  w.Key("disk_mount");
  w.String(m.DiskMount);
  // full_in_h is left out rather than written as null when no value is known.
  if (m.FullInH) {
    w.Key("full_in_h");
    w.Double(*m.FullInH);
  }
  w.Key("active");
  WriteStrings(w, m.Active);
  w.Key("spooled");
  w.Int(m.Spooled);
  w.EndObject();
}

void WriteMessage(JsonWriter& w, const RollupMsg& m) {
  w.BeginObject();
  WriteHeader(w, m.header);
  w.Key("agent");
  WriteAgent(w, m.Agent);
  w.Key("host");
  WriteHost(w, m.Host);
  w.Key("minutes");
  // Minutes has no WriteList overload in use here: rows go through WriteMinute, and an unset table
  // becomes null.
  if (m.Minutes) {
    w.BeginArray();
    for (const Minute& minute : *m.Minutes) WriteMinute(w, minute);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("current");
  // false keeps ports out of every rollup, so the rollup's current block ends with "ports":null.
  WriteCurrent(w, m.Current, false);
  w.Key("active");
  WriteStrings(w, m.Active);
  // InvHash is a std::map, so categories come out in ascending key order whatever order they were
  // inserted in. For example, ports, cron, ssh_keys, setuid are written as cron, ports, setuid,
  // ssh_keys.
  if (!m.InvHash.empty()) {
    w.Key("inv_hash");
    w.BeginObject();
    for (const auto& [category, digest] : m.InvHash) {
      w.Key(category);
      w.String(digest);
    }
    w.EndObject();
  }
  if (m.WebRoot) {
    w.Key("web_root");
    WriteWebRoot(w, *m.WebRoot);
  }
  w.EndObject();
}

void WriteMessage(JsonWriter& w, const EventMsg& m) {
  w.BeginObject();
  WriteHeader(w, m.header);
  // Each of the four members is left out when empty, so an event message with nothing set is just
  // its header.
  if (!m.Events.empty()) {
    w.Key("events");
    WriteList(w, m.Events);
  }
  if (!m.InvDiff.empty()) {
    w.Key("inv_diff");
    w.BeginObject();
    // Categories come out in ascending order, since InvDiff is a std::map.
    for (const auto& [category, diff] : m.InvDiff) {
      w.Key(category);
      WriteDiff(w, diff);
    }
    w.EndObject();
  }
  if (!m.Ports.empty()) {
    w.Key("ports");
    WriteList(w, m.Ports);
  }
  if (m.Web) {
    w.Key("web");
    WriteChanges(w, *m.Web);
  }
  w.EndObject();
}

void WriteMessage(JsonWriter& w, const InventoryMsg& m) {
  w.BeginObject();
  WriteHeader(w, m.header);
  w.Key("reason");
  w.String(m.Reason);
  w.Key("inventory");
  // The inventory object is always present, and its own lists may each be null.
  WriteJson(w, m.Inventory);
  w.Key("ports");
  // Ports is optional, so an unset value is written as null rather than [].
  WriteList(w, m.Ports);
  w.EndObject();
}

}  // namespace

// Reads header.Type from whichever alternative is held. The view points into the report and is
// valid only while that report lives unchanged.
std::string_view kind(const Report& report) {
  return std::visit([](const auto& message) -> std::string_view { return message.header.Type; }, report);
}

// A fresh writer for each call, so a failure in one report never leaks into the next.
Result<std::string> EncodeJSON(const Report& report) {
  JsonWriter w;
  std::visit([&w](const auto& message) { WriteMessage(w, message); }, report);
  return w.Finish();
}

// Only the reported members are written. Exe and cmd are left out when empty, while pid, name,
// user, cpu and rss are always present.
void WriteJson(JsonWriter& w, const Proc& proc) {
  w.BeginObject();
  w.Key("pid");
  w.Int(proc.PID);
  w.Key("name");
  w.String(proc.Name);
  w.Key("user");
  w.String(proc.User);
  if (!proc.Exe.empty()) {
    w.Key("exe");
    w.String(proc.Exe);
  }
  if (!proc.Cmd.empty()) {
    w.Key("cmd");
    w.String(proc.Cmd);
  }
  w.Key("cpu");
  w.Double(proc.CPU);
  w.Key("rss");
  w.Int(proc.RSS);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const DiskOut& disk) {
  w.BeginObject();
  w.Key("mount");
  w.String(disk.Mount);
  w.Key("fs");
  w.String(disk.FS);
  w.Key("total");
  w.Uint(disk.Total);
  w.Key("used");
  w.Uint(disk.Used);
  w.Key("pct");
  w.Double(disk.Pct);
  w.Key("inodes_pct");
  w.Double(disk.InodesPct);
  // An unknown growth rate or time-to-full is left out; a known negative rate is written as is.
  if (disk.RateBPH) {
    w.Key("rate_bph");
    w.Double(*disk.RateBPH);
  }
  if (disk.FullInH) {
    w.Key("full_in_h");
    w.Double(*disk.FullInH);
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const PortOut& port) {
  w.BeginObject();
  w.Key("proto");
  w.String(port.Proto);
  w.Key("addr");
  w.String(port.Addr);
  w.Key("port");
  w.Int(port.Port);
  w.Key("local");
  w.Bool(port.Local);
  // A PID of zero means the owner is unknown, so pid is left out, while local is always written.
  if (port.PID != 0) {
    w.Key("pid");
    w.Int(port.PID);
  }
  if (!port.Name.empty()) {
    w.Key("name");
    w.String(port.Name);
  }
  if (!port.User.empty()) {
    w.Key("user");
    w.String(port.User);
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Event& event) {
  w.BeginObject();
  w.Key("kind");
  w.String(event.Kind);
  w.Key("key");
  w.String(event.Key);
  w.Key("at");
  w.Int(event.At);
  w.Key("detail");
  // An unset detail is null, but an empty map gives {}.
  if (event.Detail) {
    w.BeginObject();
    for (const auto& [key, value] : *event.Detail) {
      w.Key(key);
      WriteDetail(w, value);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Inv& inv) {
  w.BeginObject();
  // fields() fixes the category order (ports, cron, ssh_keys, setuid), which is not alphabetical.
  // Each entry is dereferenced to an optional list, so an unset category becomes null.
  for (const auto& [category, list] : inv.fields()) {
    w.Key(category);
    WriteStrings(w, *list);
  }
  w.EndObject();
}

// The public form of Current includes ports, unlike the copy embedded in a rollup.
void WriteJson(JsonWriter& w, const Current& current) { WriteCurrent(w, current, true); }

}  // namespace agent
