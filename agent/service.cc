#include "service.h"

#include "config.h"
#include "log.h"
#include "memory.h"

namespace agent {

int run(const std::string& config_path) {
  tuneRuntime();
  Result<Config> cfg = LoadConfig(config_path);
  if (!cfg) {
    LogLine("config: " + cfg.error().text());
    return 1;
  }
  return 0;
}

}  // namespace agent
