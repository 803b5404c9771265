/*
 * Builds the one-line build description by joining the compile-time stamp macros with the OpenSSL
 * and zlib versions read from the libraries loaded at run time.
 */
#include "build_info.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include "build_stamp.h"

namespace agent {

std::string BuildDetails() {
  std::string line = "revision " KM_BUILD_REVISION ", built " KM_BUILD_DATE " with " KM_BUILD_COMPILER;
  line += "; OpenSSL ";
  line += OpenSSL_version(OPENSSL_VERSION_STRING);
  line += ", RE2 " KM_BUILD_RE2 ", zlib ";
  line += zlibVersion();
  return line;
}

}  // namespace agent
