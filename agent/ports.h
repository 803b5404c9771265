// Listening ports: the kernel's socket tables parsed into sockets, their owners
// found through the processes' fd links, the reported form with its inventory
// key, and the list of each sample with its owner cache.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "ports_owners.h"
#include "procs.h"
#include "records.h"

namespace agent {

// One row of a socket table that accepts connections or datagrams.
struct Socket {
  std::string Proto;  // "tcp" or "udp", the table's label
  std::string Addr;   // local address in text form
  int Port = 0;
  uid_t UID = 0;       // owner's uid from the table
  uint64_t Inode = 0;  // 0 when the table gives none

  // Whether Addr is a loopback address (127.0.0.0/8, also IPv4-mapped, or ::1).
  bool Local() const;

  bool operator==(const Socket&) const = default;
};

inline constexpr std::size_t kMaxPorts = 200;

// The listening TCP rows (state 0A) and unconnected UDP rows (state 07, remote
// port 0) of one table of /proc/net, labelled "tcp" or "udp". A malformed
// local address fails the whole table.
Result<std::vector<Socket>> ParseNetSockets(std::string_view content, std::string_view label);

struct HexAddr {
  std::string addr;  // dotted decimal, or RFC 5952 text for IPv6
  int port = 0;
};

// Decodes the kernel's "hex address:hex port" form, whose address is written as
// 32-bit words in little-endian byte order.
Result<HexAddr> splitHexAddr(std::string_view field);

bool sameSet(const std::set<uint64_t>& now, const std::set<uint64_t>& before);

// The listening ports of each sample. Owners are looked up again only when the set of socket
// inodes changed, and then only where they may have changed (the search remembers what it read).
class PortWatch {
 public:
  PortWatch(std::string proc, std::string host, std::shared_ptr<UserCache> users);
  // This sample's listening ports, sorted, at most kMaxPorts (a longer list cut between owners
  // as inventory_cap.h says).
  std::vector<PortOut> Sample(const std::vector<Proc>& processes);
  // Ports the latest Sample left out at the cap; 0 when the list was whole.
  std::size_t cut() const;
  // The socket inodes the owners were last looked up for.
  const std::set<uint64_t>& inodes() const { return inodes_; }

 private:
  std::string proc_;                  // root of the socket tables and fd links
  std::string host_;                  // root of etc/login.defs, for a cut
  std::shared_ptr<UserCache> users_;  // names the owners of sockets without a process; may be null
  std::set<uint64_t> inodes_;         // of the last owner search
  std::map<uint64_t, Proc> owners_;   // by inode, as the last search found them
  SocketOwnerSearch search_;          // what that search read, for the next one
  std::size_t cut_ = 0;               // of the latest sample
};

// The ephemeral local port range read below proc, 32768..60999 when it cannot be read.
std::pair<int, int> LocalPortRange(const std::string& proc);

}  // namespace agent
