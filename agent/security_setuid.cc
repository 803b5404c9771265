#include "security_setuid.h"

#include "collector.h"

namespace agent {

std::vector<std::string> ScanSetuid(const std::vector<std::string>&, std::size_t) { return {}; }

void Collector::ScanSetuidNow() {}

}  // namespace agent
