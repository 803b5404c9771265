// Listening ports as reported, and their inventory key.
#pragma once

#include <string>

namespace agent {

struct PortOut {
  std::string Proto;  // "tcp" or "udp", for IPv4 and IPv6 alike
  std::string Addr;   // local address in text form
  int Port = 0;
  bool Local = false;  // bound to a loopback address
  int PID = 0;         // owning process; 0 when not found
  std::string Name;    // owning process name
  std::string User;    // owning user

  // "tcp/22", "udp/53/local": protocol, port, and "/local" for loopback.
  std::string Key() const;
};

}  // namespace agent
