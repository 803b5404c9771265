// The effective capability set of /proc/self/status turned into the two
// privileges the process walk and the port owners depend on.
#include "privileges.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>

#include "fs.h"
#include "text.h"

namespace agent {
namespace {

// Bit numbers of <linux/capability.h>.
constexpr int kCapDacOverride = 1;
constexpr int kCapDacReadSearch = 2;
constexpr int kCapSysPtrace = 19;

constexpr std::string_view kEffectiveField = "CapEff:";
// A few kB, but "Groups:" ahead of "CapEff:" may list 65536 groups.
constexpr std::size_t kStatusLimit = 1 << 20;

std::optional<uint64_t> effectiveSet(std::string_view status) {
  LineReader lines(status, status.size() + 1);
  std::string_view line;
  while (lines.Next(line)) {
    if (!line.starts_with(kEffectiveField)) continue;
    std::string_view hex = TrimSpace(line.substr(kEffectiveField.size()));
    uint64_t set = 0;
    auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), set, 16);
    if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
    return set;
  }
  return std::nullopt;
}

bool has(uint64_t set, int cap) { return (set >> cap) & 1; }

}  // namespace

Privileges ParsePrivileges(std::string_view status, uid_t euid) {
  std::optional<uint64_t> set = effectiveSet(status);
  if (!set) return Privileges{.read_others = euid == 0, .trace_others = euid == 0};
  return Privileges{.read_others = has(*set, kCapDacReadSearch) || has(*set, kCapDacOverride),
                    .trace_others = has(*set, kCapSysPtrace)};
}

Privileges ReadPrivileges(const std::string& proc) {
  Result<std::string> status = ReadFile(JoinPath(proc, "self/status"), kStatusLimit);
  return ParsePrivileges(status ? std::string_view(*status) : std::string_view(), geteuid());
}

}  // namespace agent
