// Listening ports: the socket tables of /proc/net parsed row by row without
// allocating per row, and the list of reported ports with its owner cache.
#include "ports.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <utility>

#include "fs.h"
#include "inventory_cap.h"
#include "text.h"

namespace agent {
namespace {

constexpr std::string_view kListenState = "0A";  // TCP_LISTEN
constexpr std::string_view kUnconnected = "07";  // TCP_CLOSE, what an unconnected UDP socket shows
constexpr int kDefaultLowPort = 32768;
constexpr int kDefaultHighPort = 60999;

Error badAddress(std::string_view field) { return Invalid("bad address " + Quote(field)); }
Error badPort(std::string_view field) { return Invalid("bad port " + Quote(field)); }

std::string formatIPv4(const uint8_t* b) {
  char buf[16];
  char* p = buf;
  for (int i = 0; i < 4; i++) {
    if (i > 0) *p++ = '.';
    p = std::to_chars(p, buf + sizeof buf, b[i]).ptr;
  }
  return std::string(buf, p);
}

// RFC 5952: lower-case groups without leading zeros, and the longest run of
// two or more zero groups (the first of equal runs) written as "::".
std::string formatIPv6(const uint8_t* b) {
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; i++) groups[i] = static_cast<unsigned>(b[2 * i]) << 8 | b[2 * i + 1];
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) j++;
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) best = -1;

  char buf[40];
  char* p = buf;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      *p++ = ':';
      *p++ = ':';
      i += bestLen - 1;
      continue;
    }
    if (i > 0 && i != best + bestLen) *p++ = ':';
    p = std::to_chars(p, buf + sizeof buf, groups[i], 16).ptr;
  }
  return std::string(buf, p);
}

bool isV4Mapped(const uint8_t* b) {
  for (int i = 0; i < 10; i++) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// The fields a socket-table row is read for, by their position in the row.
enum Column { kLocal = 1, kRemote = 2, kState = 3, kUID = 7, kInode = 9, kColumns = 10 };

// The first kColumns fields of a line, without building a vector per row;
// false when the line has fewer.
bool splitRow(std::string_view line, std::array<std::string_view, kColumns>& fields) {
  std::size_t n = 0, i = 0;
  while (n < fields.size()) {
    while (i < line.size() && IsSpace(line[i])) i++;
    if (i == line.size()) return false;
    std::size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) i++;
    fields[n++] = line.substr(start, i - start);
  }
  return true;
}

// The uid of a row, an unsigned 32-bit number, or 0.
uid_t parseUID(std::string_view text) {
  Result<uint64_t> uid = ParseUint(text);
  if (!uid || *uid > std::numeric_limits<uint32_t>::max()) return 0;
  return static_cast<uid_t>(*uid);
}

// A text that sorts as the port list does: protocol, port, address.
std::string portOrder(const PortOut& port) {
  char number[8];
  std::snprintf(number, sizeof number, " %05d ", port.Port);
  return port.Proto + number + port.Addr;
}

// The ports kept when they pass the cap, shared fairly between their owners
// (root's and system accounts' first); cut gets the number left out.
std::vector<PortOut> cutPorts(std::vector<PortOut> ports, const std::vector<uid_t>& owners, uid_t uid_min,
                              std::size_t& cut) {
  std::map<std::string, PortOut> byOrder;
  std::vector<CapEntry> entries;
  for (std::size_t i = 0; i < ports.size(); i++) {
    std::string order = portOrder(ports[i]);
    entries.push_back({order, ports[i].User, PrivilegedUID(owners[i], uid_min)});
    byOrder.emplace(std::move(order), std::move(ports[i]));
  }
  CappedList capped = CapFairly(std::move(entries), kMaxPorts);
  std::vector<PortOut> out;
  out.reserve(capped.kept.size());
  for (const std::string& order : capped.kept) out.push_back(std::move(byOrder[order]));
  cut = capped.cut;
  LogListCut("port list", kMaxPorts, cut);
  return out;
}

}  // namespace

bool Socket::Local() const {
  // inet_pton reads a C string: an embedded NUL would let it judge a prefix.
  if (Addr.find('\0') != std::string::npos) return false;
  uint8_t b[16];
  if (inet_pton(AF_INET, Addr.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, Addr.c_str(), b) != 1) return false;
  if (isV4Mapped(b)) return b[12] == 127;
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(b, b + 16, kLoopback);
}

Result<HexAddr> splitHexAddr(std::string_view field) {
  std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return Fail(badAddress(field));
  std::string_view hex = field.substr(0, colon);
  std::string_view port = field.substr(colon + 1);

  if (hex.size() != 8 && hex.size() != 32) return Fail(badAddress(field));
  uint8_t bytes[16];
  const std::size_t count = hex.size() / 2;
  for (std::size_t i = 0; i < count; i++) {
    int hi = HexDigitValue(hex[2 * i]), lo = HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(badAddress(field));
    // Each 32-bit word is written in the kernel's little-endian byte order.
    bytes[(i & ~std::size_t{3}) + (3 - (i & 3))] = static_cast<uint8_t>(hi << 4 | lo);
  }

  if (port.empty()) return Fail(badPort(field));
  unsigned value = 0;
  for (char c : port) {
    int d = HexDigitValue(c);
    if (d < 0) return Fail(badPort(field));
    value = value << 4 | static_cast<unsigned>(d);
    if (value > 0xFFFF) return Fail(badPort(field));
  }

  HexAddr out;
  out.port = static_cast<int>(value);
  if (count == 4) {
    out.addr = formatIPv4(bytes);
  } else if (isV4Mapped(bytes)) {
    out.addr = formatIPv4(bytes + 12);
  } else {
    out.addr = formatIPv6(bytes);
  }
  return out;
}

Result<std::vector<Socket>> ParseNetSockets(std::string_view content, std::string_view label) {
  std::vector<Socket> sockets;
  const bool tcp = label == "tcp";
  // The content is in memory already, so no line is too long to look at.
  LineReader lines(content, content.size() + 1);
  std::string_view line;
  lines.Next(line);  // the column header
  std::array<std::string_view, kColumns> f;
  while (lines.Next(line)) {
    if (!splitRow(line, f)) continue;
    if (tcp) {
      if (f[kState] != kListenState) continue;
    } else {
      if (f[kState] != kUnconnected) continue;
      Result<HexAddr> remote = splitHexAddr(f[kRemote]);
      if (!remote || remote->port != 0) continue;
    }
    Result<HexAddr> local = splitHexAddr(f[kLocal]);
    if (!local) return Fail(local.error());
    Socket s;
    s.Proto = std::string(label);
    s.Addr = std::move(local->addr);
    s.Port = local->port;
    s.UID = parseUID(f[kUID]);
    s.Inode = ParseUint(f[kInode]).value_or(0);
    sockets.push_back(std::move(s));
  }
  return sockets;
}

bool sameSet(const std::set<uint64_t>& now, const std::set<uint64_t>& before) {
  if (now.size() != before.size()) return false;
  return std::all_of(now.begin(), now.end(), [&](uint64_t inode) { return before.contains(inode); });
}

PortWatch::PortWatch(std::string proc, std::string host, std::shared_ptr<UserCache> users)
    : proc_(std::move(proc)), host_(std::move(host)), users_(std::move(users)) {}

std::size_t PortWatch::cut() const { return cut_; }

std::vector<PortOut> PortWatch::Sample(const std::vector<Proc>& processes) {
  static constexpr std::pair<std::string_view, std::string_view> kTables[] = {
      {"net/tcp", "tcp"}, {"net/tcp6", "tcp"}, {"net/udp", "udp"}, {"net/udp6", "udp"}};
  const auto [lo, hi] = LocalPortRange(proc_);

  std::vector<Socket> kept;
  std::set<uint64_t> inodes;
  for (const auto& [file, label] : kTables) {
    // A table that is missing (no IPv6) or malformed adds nothing this sample.
    Result<std::string> content = ReadKernelTable(JoinPath(proc_, file));
    if (!content) continue;
    Result<std::vector<Socket>> sockets = ParseNetSockets(*content, label);
    if (!sockets) continue;
    for (Socket& s : *sockets) {
      // Unconnected UDP sockets in the ephemeral range are clients waiting
      // for answers, not services.
      if (s.Proto == "udp" && s.Port >= lo && s.Port <= hi) continue;
      if (s.Inode != 0) inodes.insert(s.Inode);
      kept.push_back(std::move(s));
    }
  }

  if (!sameSet(inodes, inodes_)) {
    owners_ = search_.Find(proc_, inodes, processes);
    inodes_ = std::move(inodes);
  }

  std::vector<PortOut> out;
  std::vector<uid_t> owners;  // the owning uid of each port, for a cut
  std::unordered_set<std::string> seen;
  for (Socket& s : kept) {
    PortOut o;
    o.Local = s.Local();
    o.Proto = std::move(s.Proto);
    o.Addr = std::move(s.Addr);
    o.Port = s.Port;
    if (!seen.insert(o.Key() + "|" + o.Addr).second) continue;
    auto owner = s.Inode != 0 ? owners_.find(s.Inode) : owners_.end();
    if (owner != owners_.end()) {
      o.PID = owner->second.PID;
      o.Name = owner->second.Name;
      o.User = owner->second.User;
      owners.push_back(owner->second.uid);
    } else {
      o.User = users_ ? users_->Name(s.UID) : std::to_string(s.UID);
      owners.push_back(s.UID);
    }
    out.push_back(std::move(o));
  }
  cut_ = 0;
  if (out.size() > kMaxPorts) out = cutPorts(std::move(out), owners, ReadUIDMin(host_), cut_);
  std::sort(out.begin(), out.end(), [](const PortOut& a, const PortOut& b) {
    if (a.Proto != b.Proto) return a.Proto < b.Proto;
    if (a.Port != b.Port) return a.Port < b.Port;
    return a.Addr < b.Addr;
  });
  return out;
}

std::pair<int, int> LocalPortRange(const std::string& proc) {
  Result<std::string> content = ReadFile(JoinPath(proc, "sys/net/ipv4/ip_local_port_range"));
  if (!content) return {kDefaultLowPort, kDefaultHighPort};
  std::vector<std::string_view> f = Fields(*content);
  if (f.size() != 2) return {kDefaultLowPort, kDefaultHighPort};
  Result<int64_t> lo = ParseInt(f[0]), hi = ParseInt(f[1]);
  auto fits = [](const Result<int64_t>& v) { return v && *v >= INT_MIN && *v <= INT_MAX; };
  if (!fits(lo) || !fits(hi)) return {kDefaultLowPort, kDefaultHighPort};
  return {static_cast<int>(*lo), static_cast<int>(*hi)};
}

}  // namespace agent
