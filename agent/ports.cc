#include "ports.h"

namespace agent {

std::string PortOut::Key() const {
  std::string key = Proto + "/" + std::to_string(Port);
  if (Local) key += "/local";
  return key;
}

}  // namespace agent
