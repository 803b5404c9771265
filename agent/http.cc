// The client itself: which connection a Post goes over (the one kept from
// before while it is idle and for the same server and proxy, a new one
// otherwise, made once more when the trust store's deferred bundle may vouch
// for a rejected certificate), the request head, and the answer read by
// AnswerReader. The connection stays open for the next Post when the answer
// allows it.
#include "http.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "http_answer.h"
#include "http_connection.h"
#include "http_tls_context.h"
#include "http_tunnel.h"
#include "http_url.h"

namespace agent {
namespace {

constexpr char kClosedUnanswered[] = "connection closed by the server before an answer";
constexpr std::size_t kReadChunk = 16 * 1024;

// The value of an environment variable, or nullptr when it is unset or empty.
const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

struct HttpClient::Impl {
  std::mutex mu;  // one exchange at a time on the one connection
  Duration timeout = 0;
  std::string ca_file;  // empty: OpenSSL's default
  std::string ca_dir;
  std::shared_ptr<TlsContext> tls;  // made at the first https connection
  std::unique_ptr<HttpConnection> conn;

  // A connection to url's server, the one kept from before when it is
  // still open.
  Result<HttpConnection*> Connect(const HttpUrl& url, const std::optional<HttpProxy>& proxy,
                                  const HttpDeadline& deadline);

 private:
  // A new connection, through the proxy when there is one, with TLS for https.
  Result<std::unique_ptr<HttpConnection>> Open(const std::string& key, const HttpUrl& url,
                                               const std::optional<HttpProxy>& proxy, const HttpDeadline& deadline);
  bool rejected_certificate_ = false;  // the last Open failed on the server's certificate
};

Result<HttpConnection*> HttpClient::Impl::Connect(const HttpUrl& url, const std::optional<HttpProxy>& proxy,
                                                  const HttpDeadline& deadline) {
  std::string key = url.scheme + "://" + url.HostPort();
  if (proxy) key += " via " + proxy->host + ":" + std::to_string(proxy->port) + " " + proxy->authorization;
  if (conn && (conn->key() != key || !conn->Idle())) conn.reset();
  if (conn) return conn.get();

  if (url.scheme == "https" && !tls) {
    Result<std::shared_ptr<TlsContext>> made = SharedTlsContext(ca_file, ca_dir);
    if (!made) return Fail(made.error());
    tls = *made;
  }
  Result<std::unique_ptr<HttpConnection>> fresh = Open(key, url, proxy, deadline);
  // Certificates the store lacks may be in the bundle it left out: once it
  // is in, the handshake is made again, on a new connection (the request has
  // not been sent).
  if (!fresh && rejected_certificate_ && tls->LoadDeferredBundle()) {
    fresh = Open(key, url, proxy, deadline);
  }
  if (!fresh) return Fail(fresh.error());
  conn = std::move(*fresh);
  return conn.get();
}

Result<std::unique_ptr<HttpConnection>> HttpClient::Impl::Open(const std::string& key, const HttpUrl& url,
                                                               const std::optional<HttpProxy>& proxy,
                                                               const HttpDeadline& deadline) {
  rejected_certificate_ = false;
  auto fresh = std::make_unique<HttpConnection>(key);
  if (proxy) {
    if (Status s = fresh->Open(proxy->host, proxy->port, deadline, "proxy"); !s) return Fail(s.error());
    if (url.scheme == "https") {
      if (Status s = OpenTunnel(*fresh, url, *proxy, deadline); !s) return Fail(s.error());
    }
  } else if (Status s = fresh->Open(url.host, url.port, deadline, "host"); !s) {
    return Fail(s.error());
  }
  if (url.scheme == "https") {
    if (Status s = fresh->StartTls(*tls, url.host, deadline); !s) {
      rejected_certificate_ = fresh->CertificateRejected();
      return Fail(s.error());
    }
  }
  return fresh;
}

HttpClient::HttpClient(Duration timeout) : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
  if (const char* file = NonEmptyEnv("SSL_CERT_FILE")) impl_->ca_file = file;
  if (const char* dir = NonEmptyEnv("SSL_CERT_DIR")) impl_->ca_dir = dir;
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Post(const std::string& url, const std::vector<std::string>& headers,
                                      const std::string& body, std::size_t max_body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Result<HttpUrl> target = ParseHttpUrl(url);
  if (!target) return Fail(target.error());
  Result<std::optional<HttpProxy>> proxy = ProxyFor(*target, [](const char* name) { return std::getenv(name); });
  if (!proxy) return Fail(proxy.error());
  const HttpDeadline deadline = HttpDeadline::In(impl_->timeout);
  Result<HttpConnection*> connected = impl_->Connect(*target, *proxy, deadline);
  if (!connected) return Fail(connected.error());
  HttpConnection& conn = **connected;

  // Plain http through a proxy names the whole URL; a tunnel or a direct
  // connection only the path.
  const bool forward = *proxy && target->scheme == "http";
  std::string head = "POST " + (forward ? "http://" + target->Authority() + target->target : target->target) +
                     " HTTP/1.1\r\nHost: " + target->Authority() + "\r\nAccept: */*\r\n";
  if (forward && !(*proxy)->authorization.empty()) head += "Proxy-Authorization: " + (*proxy)->authorization + "\r\n";
  for (const std::string& header : headers) head += header + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";

  // From here on the request may have reached the server: whatever fails,
  // it is not sent again in this attempt.
  std::string error;
  HttpIo io = conn.Write(head, deadline, &error);
  if (io == HttpIo::kDone) io = conn.Write(body, deadline, &error);
  AnswerReader answer(max_body);
  char buf[kReadChunk];
  // A server may answer (a 413, say) and close before taking the whole
  // body; its answer still counts.
  if (io == HttpIo::kClosed) io = HttpIo::kDone;
  const char* doing = "sending to";
  if (io == HttpIo::kDone) {
    doing = "waiting for the answer from";
    while (!answer.Done()) {
      std::size_t n = 0;
      io = conn.Read(buf, sizeof buf, &n, deadline, &error);
      if (io == HttpIo::kDone) {
        answer.Feed(std::string_view(buf, n));
      } else {
        answer.End();
      }
    }
  }
  // The status line decides, however the rest of the answer ended.
  Result<HttpResponse> result = HttpResponse{answer.Status()};
  if (answer.Status() == 0) {
    if (answer.Failure() == kHeadersTooLarge) {
      result = Fail(Error(ErrorKind::kOther, kHeadersTooLarge));
    } else if (!answer.Failure().empty()) {
      result = Fail(Error(ErrorKind::kOther, "unexpected answer from " + conn.peer() + ": " + answer.Failure()));
    } else if (io == HttpIo::kClosed) {
      result = Fail(Error(ErrorKind::kOther, kClosedUnanswered));
    } else {
      result = Fail(Error(ErrorKind::kOther, IoFailure(io, doing, conn, deadline, error)));
    }
  }
  if (!answer.Reusable()) impl_->conn.reset();
  return result;
}

}  // namespace agent
