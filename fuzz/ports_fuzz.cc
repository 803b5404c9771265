// Feeds arbitrary bytes to the socket-table parser under both labels and to
// the address decoder, and checks what must hold for any content: no crash,
// one-line error texts of the two fixed forms, ports of 16 bits, and address
// texts that parse back as IP addresses of the decoded length.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ports.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckErr(const agent::Error& err) {
  Check(err.kind() == agent::ErrorKind::kInvalid);
  Check(err.text().starts_with("bad address \"") || err.text().starts_with("bad port \""));
  Check(err.text().ends_with('"'));
  Check(err.text().find('\n') == std::string::npos);
  Check(err.text().find('\r') == std::string::npos);
}

// The address text is what the inventory and the loopback test read back.
void CheckAddr(const std::string& addr) {
  Check(addr.find('\0') == std::string::npos);
  unsigned char bytes[16];
  const bool v4 = inet_pton(AF_INET, addr.c_str(), bytes) == 1;
  Check(v4 || inet_pton(AF_INET6, addr.c_str(), bytes) == 1);
  agent::Socket s;
  s.Addr = addr;
  Check(s.Local() == (v4 ? bytes[0] == 127 : addr == "::1"));
}

void CheckHexAddr(std::string_view field) {
  agent::Result<agent::HexAddr> got = agent::splitHexAddr(field);
  if (!got) {
    CheckErr(got.error());
    return;
  }
  Check(got->port >= 0 && got->port <= 0xFFFF);
  // Only 8 or 32 hex digits before the first colon decode.
  std::size_t colon = field.find(':');
  Check(colon == 8 || colon == 32);
  CheckAddr(got->addr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  for (std::string_view label : {"tcp", "udp"}) {
    agent::Result<std::vector<agent::Socket>> sockets = agent::ParseNetSockets(content, label);
    if (!sockets) {
      CheckErr(sockets.error());
      continue;
    }
    for (const agent::Socket& s : *sockets) {
      Check(s.Proto == label);
      Check(s.Port >= 0 && s.Port <= 0xFFFF);
      CheckAddr(s.Addr);
    }
  }
  CheckHexAddr(content);
  CheckHexAddr(content.substr(0, content.find_first_of(" \n")));
  return 0;
}
