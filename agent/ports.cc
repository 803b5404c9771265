#include "ports.h"

#include "collector.h"

namespace agent {

std::string PortOut::Key() const {
  std::string key = Proto + "/" + std::to_string(Port);
  if (Local) key += "/local";
  return key;
}

bool Socket::Local() const { return false; }

Result<std::vector<Socket>> ParseNetSockets(std::string_view, std::string_view) { return std::vector<Socket>{}; }

Result<HexAddr> splitHexAddr(std::string_view) { return HexAddr{}; }

std::map<uint64_t, Proc> SocketOwners(const std::string&, const std::set<uint64_t>&, const std::vector<Proc>&) {
  return {};
}

bool sameSet(const std::set<uint64_t>& now, const std::set<uint64_t>& before) { return now == before; }

std::vector<PortOut> Collector::ports(const std::vector<Proc>&) { return {}; }

std::pair<int, int> Collector::localPortRange() const { return {32768, 60999}; }

}  // namespace agent
