#include "log.h"

#include <unistd.h>

#include <string>

#include "fs.h"

namespace agent {

void LogLine(std::string_view message) {
  std::string line(message);
  line += '\n';
  WriteAll(STDERR_FILENO, line);
}

}  // namespace agent
