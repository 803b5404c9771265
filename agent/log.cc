#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace agent {

void LogLine(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a broken standard error
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace agent
