// libssl, opened the first time a connection needs TLS rather than linked.
// Commands that never send (check, status, version) then never map it, and
// neither does a service whose receiver is plain http. libcrypto, which the
// inventory's fingerprints use anyway, stays linked: libssl finds it already
// loaded and shares it.
#pragma once

#include <openssl/ssl.h>

#include "error.h"

namespace agent {

// The libssl functions the client calls; SSL_CTX_ctrl and SSL_ctrl stand in
// for the header's macros over them (SSL_CTX_set_mode and the like).
#define KM_LIBSSL_FUNCTIONS(X) \
  X(TLS_client_method)         \
  X(SSL_CTX_new)               \
  X(SSL_CTX_free)              \
  X(SSL_CTX_ctrl)              \
  X(SSL_CTX_set_verify)        \
  X(SSL_CTX_load_verify_file)  \
  X(SSL_CTX_load_verify_dir)   \
  X(SSL_new)                   \
  X(SSL_free)                  \
  X(SSL_ctrl)                  \
  X(SSL_set_bio)               \
  X(SSL_get0_param)            \
  X(SSL_set_hostflags)         \
  X(SSL_set1_host)             \
  X(SSL_connect)               \
  X(SSL_get_error)             \
  X(SSL_get_verify_result)     \
  X(SSL_write_ex)              \
  X(SSL_read_ex)               \
  X(SSL_peek_ex)

struct LibSsl {
#define KM_LIBSSL_POINTER(name) decltype(&::name) name = nullptr;
  KM_LIBSSL_FUNCTIONS(KM_LIBSSL_POINTER)
#undef KM_LIBSSL_POINTER
};

// The library, opened on the first call; an error (kOther) naming what is
// missing when it cannot be opened, on this call and every later one.
Result<const LibSsl*> OpenLibSsl();

// The file name OpenLibSsl opens: the soname of the libssl whose headers the
// agent was built with.
const char* LibSslName();

}  // namespace agent
