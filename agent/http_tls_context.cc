#include "http_tls_context.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <utility>

namespace agent {
namespace {

// The process's one context and the variables it was built with.
struct TlsContexts {
  std::mutex mu;
  std::string file, dir;
  std::shared_ptr<TlsContext> current;
};

}  // namespace

std::string SslReason(const char* fallback) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : fallback;
}

bool TlsContext::LoadDeferredBundle() {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string bundle = std::exchange(deferred_bundle_, std::string());
  if (bundle.empty()) return false;
  const bool loaded = lib_.SSL_CTX_load_verify_file(ctx_, bundle.c_str()) == 1;
  ERR_clear_error();
  return loaded;
}

Result<std::shared_ptr<TlsContext>> SharedTlsContext(const std::string& file, const std::string& dir) {
  // Never freed: the contexts outlive every client, up to OpenSSL's own
  // clean-up at exit.
  static TlsContexts* contexts = new TlsContexts;
  std::lock_guard<std::mutex> lock(contexts->mu);
  if (contexts->current && contexts->file == file && contexts->dir == dir) return contexts->current;

  Result<const LibSsl*> lib = OpenLibSsl();
  if (!lib) return Fail(lib.error());
  const LibSsl& ssl = **lib;
  ERR_clear_error();
  SSL_CTX* raw = ssl.SSL_CTX_new(ssl.TLS_client_method());
  if (raw == nullptr) return Fail(Error(ErrorKind::kOther, "TLS: cannot set up: " + SslReason("out of memory")));
  const std::string default_file = X509_get_default_cert_file();
  const bool defer = file.empty() && access(default_file.c_str(), R_OK) == 0;
  auto ctx = std::make_shared<TlsContext>(ssl, raw, defer ? default_file : std::string());
  // SSL_CTX_set_min_proto_version and SSL_CTX_set_mode, spelled out. A
  // library that will not hold the floor gets no connection from us.
  if (ssl.SSL_CTX_ctrl(raw, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1) {
    return Fail(Error(ErrorKind::kOther, "TLS: cannot require TLS 1.2 at least: " + SslReason("refused")));
  }
  ssl.SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  ssl.SSL_CTX_ctrl(raw, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS, nullptr);
  if (!file.empty() && access(file.c_str(), R_OK) == 0 && ssl.SSL_CTX_load_verify_file(raw, file.c_str()) != 1) {
    return Fail(
        Error(ErrorKind::kOther, "TLS: cannot read the certificates in " + file + ": " + SslReason("no certificate")));
  }
  ssl.SSL_CTX_load_verify_dir(raw, dir.empty() ? X509_get_default_cert_dir() : dir.c_str());
  ERR_clear_error();
  contexts->file = file;
  contexts->dir = dir;
  contexts->current = ctx;
  return ctx;
}

}  // namespace agent
