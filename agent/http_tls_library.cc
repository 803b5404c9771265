#include "http_tls_library.h"

#include <dlfcn.h>
#include <openssl/opensslv.h>

#include <string>

namespace agent {
namespace {

#define KM_STRINGIFY_VALUE(x) #x
#define KM_STRINGIFY(x) KM_STRINGIFY_VALUE(x)

struct Opened {
  LibSsl functions;
  std::string error;  // empty when every function was found
};

Opened Open() {
  Opened out;
  // RTLD_LOCAL: nothing else in the process should bind to it by accident.
  void* handle = dlopen(LibSslName(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    out.error = std::string("TLS: cannot load ") + LibSslName() + ": " + (why != nullptr ? why : "not found");
    return out;
  }
#define KM_LIBSSL_RESOLVE(name)                                                   \
  out.functions.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (out.functions.name == nullptr && out.error.empty()) {                       \
    out.error = std::string("TLS: ") + LibSslName() + " has no " #name;           \
  }
  KM_LIBSSL_FUNCTIONS(KM_LIBSSL_RESOLVE)
#undef KM_LIBSSL_RESOLVE
  // The handle is never closed: the functions are used until the process ends.
  return out;
}

}  // namespace

const char* LibSslName() { return "libssl.so." KM_STRINGIFY(OPENSSL_SHLIB_VERSION); }

Result<const LibSsl*> OpenLibSsl() {
  static const Opened opened = Open();
  if (!opened.error.empty()) return Fail(Error(ErrorKind::kOther, opened.error));
  return &opened.functions;
}

}  // namespace agent
