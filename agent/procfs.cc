// Parsers of the kernel's counter files for one host sample. Each takes the
// whole content and gathers what it can; a line past the length limit ends
// the parse as if the content ended there.
#include "procfs.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "text.h"

namespace agent {

namespace {

constexpr char kShortCPULine[] = "short cpu line";
constexpr char kNoCPULine[] = "no cpu line";
constexpr char kNoMemTotal[] = "no MemTotal";
constexpr char kShortLoadAvg[] = "short loadavg";
constexpr char kEmptyUptime[] = "empty uptime";
constexpr char kBadStat[] = "bad stat";
constexpr char kShortStat[] = "short stat";

// Interface name prefixes of bridges, container, overlay and tunnel devices,
// whose traffic is either counted again on a real interface or never leaves the host.
constexpr std::array<std::string_view, 13> kVirtualIfacePrefixes = {
    "veth", "docker", "br-", "virbr", "cni", "flannel", "cali", "vxlan", "tun", "tap", "kube", "lxc", "vnet",
};

double clamp(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

// Unsigned counters go to double as unsigned: a signed detour would turn
// values past 2^63 negative.
double toDouble(uint64_t v) { return static_cast<double>(v); }

// The decimal value of a field, or 0 where the files allow a missing or
// broken counter to count as nothing.
uint64_t uintOrZero(std::string_view field) { return ParseUint(field).value_or(0); }

// Splits a line at its first colon; false when it has none.
bool splitColon(std::string_view line, std::string_view& key, std::string_view& rest) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  key = line.substr(0, colon);
  rest = line.substr(colon + 1);
  return true;
}

// The counters of an aggregate line, from the fields after "cpu". Guest
// times beyond the eighth are already part of User and Nice. A line with a
// broken value yields nothing, so the counters never mix two lines.
Result<CPUTimes> parseCPULine(const std::vector<std::string_view>& fields) {
  CPUTimes cpu;
  uint64_t* const slots[] = {&cpu.User,   &cpu.Nice, &cpu.System,  &cpu.Idle,
                             &cpu.IOWait, &cpu.IRQ,  &cpu.SoftIRQ, &cpu.Steal};
  std::size_t n = std::min(fields.size() - 1, std::size(slots));
  for (std::size_t i = 0; i < n; i++) {
    Result<uint64_t> v = ParseUint(fields[i + 1]);
    if (!v) return Fail(v.error().Wrap("cpu field " + std::to_string(i)));
    *slots[i] = *v;
  }
  return cpu;
}

}  // namespace

// --- /proc/stat ---

uint64_t CPUTimes::Total() const { return User + Nice + System + Idle + IOWait + IRQ + SoftIRQ + Steal; }

uint64_t CPUTimes::Busy() const { return Total() - Idle - IOWait; }

ProcStat ParseProcStat(std::string_view content) {
  ProcStat out;
  bool seen_cpu = false;
  LineReader lines(content, kProcStatLineLimit);
  std::string_view line;
  while (lines.Next(line)) {
    std::vector<std::string_view> f = Fields(line);
    if (f.empty()) continue;
    std::string_view key = f[0];
    if (key == "cpu") {
      if (f.size() < 5) {
        out.err = Invalid(kShortCPULine);
        return out;
      }
      Result<CPUTimes> cpu = parseCPULine(f);
      if (!cpu) {
        out.err = std::move(cpu.error());
        return out;
      }
      out.cpu = *cpu;
      seen_cpu = true;
    } else if (key.size() > 3 && key.starts_with("cpu")) {
      out.cores++;
    } else if (key == "btime" && f.size() >= 2) {
      out.boot_time = ParseInt(f[1]).value_or(0);
    }
  }
  if (!seen_cpu) {
    out.err = Invalid(kNoCPULine);
  } else if (out.cores == 0) {
    out.cores = 1;
  }
  return out;
}

double CPUPercent(const CPUTimes& prev, const CPUTimes& cur) {
  double dt = toDouble(cur.Total()) - toDouble(prev.Total());
  if (dt <= 0) return 0;
  double db = toDouble(cur.Busy()) - toDouble(prev.Busy());
  if (db < 0) db = 0;
  return clamp(db * 100 / dt, 0, 100);
}

// --- /proc/meminfo ---

double MemInfo::UsedPct() const {
  if (Total == 0) return 0;
  return clamp(toDouble(Total - std::min(Available, Total)) * 100 / toDouble(Total), 0, 100);
}

uint64_t MemInfo::SwapUsed() const { return SwapFree > SwapTotal ? 0 : SwapTotal - SwapFree; }

double MemInfo::SwapPct() const {
  if (SwapTotal == 0) return 0;
  return clamp(toDouble(SwapUsed()) * 100 / toDouble(SwapTotal), 0, 100);
}

MemInfoResult ParseMemInfo(std::string_view content) {
  MemInfoResult out;
  MemInfo& m = out.mem;
  bool seen_available = false;
  LineReader lines(content, kLineLimit);
  std::string_view line;
  while (lines.Next(line)) {
    std::string_view key, rest;
    if (!splitColon(line, key, rest)) continue;
    std::vector<std::string_view> f = Fields(rest);
    if (f.empty()) continue;
    Result<uint64_t> parsed = ParseUint(f[0]);
    if (!parsed) continue;
    uint64_t v = *parsed;
    if (f.size() >= 2 && f[1] == "kB") v *= 1024;  // wraps on absurd values, as unsigned does

    if (key == "MemTotal") {
      m.Total = v;
    } else if (key == "MemAvailable") {
      m.Available = v;
      seen_available = true;
    } else if (key == "MemFree") {
      m.Free = v;
    } else if (key == "Buffers") {
      m.Buffers = v;
    } else if (key == "Cached") {
      m.Cached = v;
    } else if (key == "SwapTotal") {
      m.SwapTotal = v;
    } else if (key == "SwapFree") {
      m.SwapFree = v;
    }
  }
  // Kernels before 3.14 have no MemAvailable; free plus page cache is the
  // usual estimate there.
  if (!seen_available) m.Available = m.Free + m.Buffers + m.Cached;
  if (m.Total == 0) out.err = Invalid(kNoMemTotal);
  return out;
}

// --- /proc/vmstat ---

VMStat ParseVMStat(std::string_view content) {
  VMStat out;
  LineReader lines(content, kLineLimit);
  std::string_view line;
  while (lines.Next(line)) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() != 2) continue;
    if (f[0] == "pswpin") {
      out.swap_in = uintOrZero(f[1]);
    } else if (f[0] == "pswpout") {
      out.swap_out = uintOrZero(f[1]);
    }
  }
  return out;
}

// --- /proc/loadavg and /proc/uptime ---

LoadAvg ParseLoadAvg(std::string_view content) {
  LoadAvg out;
  std::vector<std::string_view> f = Fields(content);
  if (f.size() < 3) {
    out.err = Invalid(kShortLoadAvg);
    return out;
  }
  for (int i = 0; i < 3; i++) {
    Result<double> v = ParseFloat(f[i]);
    if (!v) {
      out.err = v.error();
      return out;
    }
    out.load[i] = *v;
  }
  return out;
}

Uptime ParseUptime(std::string_view content) {
  Uptime out;
  std::vector<std::string_view> f = Fields(content);
  if (f.empty()) {
    out.err = Invalid(kEmptyUptime);
    return out;
  }
  Result<double> v = ParseFloat(f[0]);
  if (v) {
    out.seconds = *v;
  } else {
    out.err = v.error();
  }
  return out;
}

// --- /proc/net/dev ---

bool virtualIface(std::string_view name) {
  if (name == "lo") return true;
  for (std::string_view prefix : kVirtualIfacePrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

NetCounters ParseNetDev(std::string_view content) {
  NetCounters out;
  LineReader lines(content, kLineLimit);
  std::string_view line;
  while (lines.Next(line)) {
    std::string_view name, rest;
    if (!splitColon(line, name, rest)) continue;  // the two header lines
    if (virtualIface(TrimSpace(name))) continue;
    std::vector<std::string_view> f = Fields(rest);
    if (f.size() < 9) continue;
    out.RX += uintOrZero(f[0]);  // receive bytes
    out.TX += uintOrZero(f[8]);  // transmit bytes
  }
  return out;
}

// --- os-release ---

std::string ParseOSRelease(std::string_view content) {
  auto unquote = [](std::string_view v) {
    auto quote = [](char c) { return c == '"' || c == '\''; };
    while (!v.empty() && quote(v.front())) v.remove_prefix(1);
    while (!v.empty() && quote(v.back())) v.remove_suffix(1);
    return v;
  };
  std::string_view pretty, name, version;
  LineReader lines(content, kLineLimit);
  std::string_view line;
  while (lines.Next(line)) {
    line = TrimSpace(line);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = unquote(line.substr(eq + 1));
    if (key == "PRETTY_NAME") {
      pretty = value;
    } else if (key == "NAME") {
      name = value;
    } else if (key == "VERSION_ID") {
      version = value;
    }
  }
  if (!pretty.empty()) return std::string(pretty);
  std::string joined(name);
  joined += ' ';
  joined += version;
  return std::string(TrimSpace(joined));
}

// --- /proc/<pid>/stat ---

Result<PidStat> ParsePidStat(std::string_view content) {
  // The name may hold blanks and parentheses itself, so it runs from the first
  // "(" to the last ")".
  std::size_t open = content.find('(');
  std::size_t close = content.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Fail(Invalid(kBadStat));
  }
  PidStat out;
  out.Name = std::string(content.substr(open + 1, close - open - 1));

  // A walk over the fields rather than Fields(): this runs once per process
  // per sample, and the vector would be the only allocation besides the name.
  constexpr int kLastField = 21;
  std::string_view rest = content.substr(close + 1);
  std::size_t i = 0;
  int index = 0;
  for (; index <= kLastField; index++) {
    while (i < rest.size() && IsSpace(rest[i])) ++i;
    if (i == rest.size()) break;
    std::size_t start = i;
    while (i < rest.size() && !IsSpace(rest[i])) ++i;
    std::string_view field = rest.substr(start, i - start);
    switch (index) {
      case 0: out.State = field.size() == 1 ? field[0] : 0; break;
      case 1: {
        int64_t ppid = ParseInt(field).value_or(0);
        bool fits = ppid >= std::numeric_limits<int>::min() && ppid <= std::numeric_limits<int>::max();
        out.PPID = fits ? static_cast<int>(ppid) : 0;
        break;
      }
      case 6: {
        uint64_t flags = uintOrZero(field);
        out.Flags = flags <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(flags) : 0;
        break;
      }
      case 11: out.UTime = uintOrZero(field); break;
      case 12: out.STime = uintOrZero(field); break;
      case 19: out.StartTime = uintOrZero(field); break;
      case 21: out.RSSPages = ParseInt(field).value_or(0); break;
      default: break;
    }
  }
  if (index <= kLastField) return Fail(Invalid(kShortStat));
  return out;
}

// --- /etc/passwd ---

std::vector<PasswdEntry> ParsePasswd(std::string_view content) {
  std::vector<PasswdEntry> out;
  LineReader lines(content, kLineLimit);
  std::string_view line;
  while (lines.Next(line)) {
    if (line.starts_with('#')) continue;
    // The first seven fields; the rest of the line is never looked at.
    std::array<std::string_view, 7> f;
    std::size_t n = 0;
    std::size_t start = 0;
    while (n < f.size()) {
      std::size_t colon = line.find(':', start);
      if (colon == std::string_view::npos) {
        f[n++] = line.substr(start);
        break;
      }
      f[n++] = line.substr(start, colon - start);
      start = colon + 1;
    }
    if (n < f.size()) continue;
    Result<int64_t> uid = ParseInt(f[2]);
    if (!uid) continue;
    // Uids are unsigned 32-bit numbers; anything else names no account.
    if (*uid < 0 || *uid > std::numeric_limits<uint32_t>::max()) continue;
    out.push_back(PasswdEntry{std::string(f[0]), static_cast<uid_t>(*uid), std::string(f[5]), std::string(f[6])});
  }
  return out;
}

}  // namespace agent
