// The TLS client context the HTTPS client's connections share, and its trust
// store: one per process, so that the certificates are in memory once however
// many connections and clients use them, and the system bundle is read only
// when the hashed directory alone does not vouch for a server.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "error.h"
#include "http_tls_library.h"

namespace agent {

// The last OpenSSL error's reason, or fallback when the queue is empty.
std::string SslReason(const char* fallback);

// A client context and its trust store: OpenSSL's defaults (Debian:
// /usr/lib/ssl/cert.pem, the bundle, and the hashed /usr/lib/ssl/certs), each
// replaced by its variable when set. The directory is read one certificate
// at a time, as a chain needs it; the bundle is parsed whole, about 0.9 MiB
// for the system's, and holds the same roots as the directory wherever
// ca-certificates keeps both. So the default bundle is left out until a
// certificate fails against the directory alone; it is then loaded, once, and
// the handshake is made again, and from then on the store is all of OpenSSL's
// defaults. A bundle named by SSL_CERT_FILE is loaded at once.
class TlsContext {
 public:
  TlsContext(const LibSsl& lib, SSL_CTX* ctx, std::string deferred_bundle)
      : lib_(lib), ctx_(ctx), deferred_bundle_(std::move(deferred_bundle)) {}
  ~TlsContext() { lib_.SSL_CTX_free(ctx_); }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  const LibSsl& lib() const { return lib_; }
  SSL_CTX* get() const { return ctx_; }

  // Adds the bundle left out to the store; false when there is none left or
  // it cannot be read.
  bool LoadDeferredBundle();

 private:
  const LibSsl& lib_;
  SSL_CTX* ctx_;
  std::mutex mu_;
  std::string deferred_bundle_;  // guarded by mu_
};

// The process's context for the trust store of file and dir (SSL_CERT_FILE
// and SSL_CERT_DIR; empty: OpenSSL's default). Another one is built only when
// they differ from what the current one was built with (tests change them
// between clients). Fails with kind kOther when libssl cannot be opened or
// will not hold TLS 1.2 as the floor, or when file cannot be read.
Result<std::shared_ptr<TlsContext>> SharedTlsContext(const std::string& file, const std::string& dir);

}  // namespace agent
