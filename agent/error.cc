// errno to Error: the one place where system failures get their kind.
#include "error.h"

#include <cerrno>
#include <cctype>
#include <cstring>

namespace agent {

Error ErrnoError(int errnum, std::string_view context) {
  ErrorKind kind = ErrorKind::kOther;
  if (errnum == ENOENT || errnum == ENOTDIR) kind = ErrorKind::kNotFound;
  if (errnum == EACCES || errnum == EPERM) kind = ErrorKind::kPermissionDenied;

  char buf[128];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string description = strerror_r(errnum, buf, sizeof buf);
  if (!description.empty()) {
    description[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(description[0])));
  }
  return Error(kind, description).Wrap(context);
}

}  // namespace agent
