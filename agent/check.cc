#include "check.h"

#include <unistd.h>

#include "config.h"
#include "fs.h"

namespace agent {

int check(const std::string& config_path) {
  Result<Config> loaded = LoadConfig(config_path);
  Config cfg;
  if (loaded) {
    cfg = *loaded;
  } else {
    WriteAll(STDERR_FILENO, "config: " + loaded.error().text() +
             " (continuing with defaults; nothing is sent by `check` anyway)\n");
    cfg = DefaultConfig();
    cfg.path = config_path;
  }
  return 0;
}

}  // namespace agent
