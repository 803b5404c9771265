// The client on OpenSSL's libssl: a name lookup bounded by the deadline, a
// non-blocking connect, an optional CONNECT tunnel through an http proxy,
// TLS with the system trust store, then one request and its answer read by
// AnswerReader. The connection stays open for the next Post when the answer
// allows it.
#include "http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "http_answer.h"
#include "http_url.h"
#include "tls_library.h"

namespace agent {
namespace {

constexpr char kClosedUnanswered[] = "connection closed by the server before an answer";
constexpr std::size_t kReadChunk = 16 * 1024;

// The value of an environment variable, or nullptr when it is unset or empty.
const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

struct Deadline {
  int64_t end_ns = 0;
  Duration total = 0;

  Duration Left() const { return end_ns - MonotonicNs(); }
  // The wait left for poll, in whole milliseconds rounded up; 0 when passed.
  int PollMs() const {
    const Duration left = Left();
    return left <= 0 ? 0 : static_cast<int>((left + kMillisecond - 1) / kMillisecond);
  }
};

// How an I/O step ended.
enum class Io { kDone, kClosed, kTimeout, kFailed };

// Waits for fd to become ready for events; kTimeout once the deadline passed.
Io Wait(int fd, short events, const Deadline& deadline) {
  while (true) {
    const int ms = deadline.PollMs();
    if (ms == 0) return Io::kTimeout;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, ms);
    if (n > 0) return Io::kDone;
    if (n == 0) continue;  // the deadline is checked again at the top
    if (errno != EINTR) return Io::kFailed;
  }
}

// Socket reads and writes for OpenSSL without SIGPIPE: a peer that closed
// must be an error to report, never a signal that ends the process.
int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n =
      send(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = recv(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<std::size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

int BioPuts(BIO* bio, const char* text) { return BioWrite(bio, text, static_cast<int>(std::strlen(text))); }

const BIO_METHOD* NoSignalSocket() {
  static const BIO_METHOD* method = [] {
    // The socket method's control (fd, flush, close flag) with our I/O.
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    const BIO_METHOD* base = BIO_s_socket();
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_puts(m, BioPuts);
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

// The last OpenSSL error's reason, or fallback when the queue is empty.
std::string SslReason(const char* fallback) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : fallback;
}

// ---- The trust store ----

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
  bool LoadDeferredBundle() {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string bundle = std::exchange(deferred_bundle_, std::string());
    if (bundle.empty()) return false;
    const bool loaded = lib_.SSL_CTX_load_verify_file(ctx_, bundle.c_str()) == 1;
    ERR_clear_error();
    return loaded;
  }

 private:
  const LibSsl& lib_;
  SSL_CTX* ctx_;
  std::mutex mu_;
  std::string deferred_bundle_;  // guarded by mu_
};

// One context per process, so that the trust store is in memory once however
// many connections and clients use it. Another one is built only when
// SSL_CERT_FILE / SSL_CERT_DIR differ from what the current one was built
// with (tests change them between clients).
struct TlsContexts {
  std::mutex mu;
  std::string file, dir;
  std::shared_ptr<TlsContext> current;
};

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

// ---- Name lookup ----

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// A lookup on a thread of its own and what it finds; shared with that thread,
// which may outlive the wait for it.
struct Lookup {
  std::mutex mu;
  std::condition_variable finished;
  bool done = false;          // guarded by mu
  int rc = 0;                 // guarded by mu
  addrinfo* found = nullptr;  // guarded by mu; freed here unless taken

  ~Lookup() {
    if (found != nullptr) freeaddrinfo(found);
  }
};

// The addresses of host, within the deadline. A name server that does not
// answer can hold getaddrinfo longer than the whole timeout, so the lookup
// runs on a thread of its own that is left to end by itself when the
// deadline passes first.
Result<AddrList> Resolve(const std::string& host, int port, const Deadline& deadline, const char* what) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) return AddrList(found, freeaddrinfo);

  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, service] {
      addrinfo by_name{};
      by_name.ai_family = AF_UNSPEC;
      by_name.ai_socktype = SOCK_STREAM;
      by_name.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
      addrinfo* result = nullptr;
      const int rc = getaddrinfo(host.c_str(), service.c_str(), &by_name, &result);
      std::lock_guard<std::mutex> lock(lookup->mu);
      lookup->rc = rc;
      lookup->found = result;
      lookup->done = true;
      lookup->finished.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(
        Error(ErrorKind::kOther, std::string("Could not resolve ") + what + ": " + host + " (" + e.what() + ")"));
  }
  std::unique_lock<std::mutex> lock(lookup->mu);
  const Duration left = deadline.Left();
  if (left <= 0 || !lookup->finished.wait_for(lock, std::chrono::nanoseconds(left), [&] { return lookup->done; })) {
    return Fail(Error(ErrorKind::kOther,
                      "timed out after " + FormatDuration(deadline.total) + " resolving " + what + " " + host));
  }
  const int rc = lookup->rc;
  found = std::exchange(lookup->found, nullptr);
  if (rc != 0 || found == nullptr) {
    if (found != nullptr) freeaddrinfo(found);
    return Fail(Error(ErrorKind::kOther, std::string("Could not resolve ") + what + ": " + host + " (" +
                                             gai_strerror(rc != 0 ? rc : EAI_NONAME) + ")"));
  }
  return AddrList(found, freeaddrinfo);
}

// ---- A connection ----

class Connection {
 public:
  explicit Connection(std::string key) : key_(std::move(key)) {}
  ~Connection() {
    if (ssl_ != nullptr) lib_->SSL_free(ssl_);  // closes nothing: the BIO does not own fd_
    if (fd_ >= 0) close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& key() const { return key_; }
  const std::string& peer() const { return peer_; }

  // Connects to the first address of host that takes the connection.
  Status Open(const std::string& host, int port, const Deadline& deadline, const char* what);
  // Starts TLS on the connection, checking the certificate against host.
  Status StartTls(const TlsContext& tls, const std::string& host, const Deadline& deadline);
  // Writes all of data; on failure *error says why.
  Io Write(std::string_view data, const Deadline& deadline, std::string* error);
  // Reads some bytes into buf; n is 0 unless kDone.
  Io Read(char* buf, std::size_t size, std::size_t* n, const Deadline& deadline, std::string* error);
  // Whether the idle connection still looks open: nothing to read, no close.
  bool Idle();
  // Whether StartTls failed on the server's certificate.
  bool CertificateRejected() const { return certificate_rejected_; }

 private:
  std::string key_;
  std::string peer_;  // "host port N", as failure texts name it
  int fd_ = -1;
  const LibSsl* lib_ = nullptr;  // set with ssl_
  SSL* ssl_ = nullptr;
  bool certificate_rejected_ = false;
};

Status Connection::Open(const std::string& host, int port, const Deadline& deadline, const char* what) {
  peer_ = host + " port " + std::to_string(port);
  Result<AddrList> addresses = Resolve(host, port, deadline, what);
  if (!addresses) return Fail(addresses.error());
  const int64_t start = MonotonicNs();
  int error = ECONNREFUSED;
  for (const addrinfo* ai = addresses->get(); ai != nullptr; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    int ok = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    if (ok == EINPROGRESS) {
      const Io waited = Wait(fd, POLLOUT, deadline);
      if (waited == Io::kTimeout) {
        close(fd);
        return Fail(
            Error(ErrorKind::kOther, "timed out after " + FormatDuration(deadline.total) + " connecting to " + peer_));
      }
      socklen_t len = sizeof ok;
      if (waited != Io::kDone || getsockopt(fd, SOL_SOCKET, SO_ERROR, &ok, &len) != 0) ok = errno;
    }
    if (ok == 0) {
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      return {};
    }
    close(fd);
    error = ok;
  }
  const int64_t ms = (MonotonicNs() - start) / kMillisecond;
  return Fail(Error(ErrorKind::kOther,
                    "Failed to connect to " + peer_ + " after " + std::to_string(ms) + " ms: " + std::strerror(error)));
}

Status Connection::StartTls(const TlsContext& tls, const std::string& host, const Deadline& deadline) {
  ERR_clear_error();
  lib_ = &tls.lib();
  const LibSsl& ssl = *lib_;
  ssl_ = ssl.SSL_new(tls.get());
  BIO* bio = ssl_ != nullptr ? BIO_new(NoSignalSocket()) : nullptr;
  if (bio == nullptr) return Fail(Error(ErrorKind::kOther, "TLS with " + peer_ + ": " + SslReason("out of memory")));
  BIO_set_fd(bio, fd_, BIO_NOCLOSE);
  ssl.SSL_set_bio(ssl_, bio, bio);
  in6_addr ignored;
  const bool address =
      inet_pton(AF_INET, host.c_str(), &ignored) == 1 || inet_pton(AF_INET6, host.c_str(), &ignored) == 1;
  // Each of these must hold before a byte is sent: without the name or the
  // address to check, any certificate the store trusts would do.
  auto refused = [&](const std::string& what) {
    return Fail(Error(ErrorKind::kOther, "TLS with " + peer_ + ": " + what + ": " + SslReason("refused")));
  };
  if (address) {
    if (X509_VERIFY_PARAM_set1_ip_asc(ssl.SSL_get0_param(ssl_), host.c_str()) != 1) {
      return refused("cannot check the certificate against the address " + host);
    }
  } else {
    // SSL_set_tlsext_host_name, spelled out.
    if (ssl.SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) !=
        1) {
      return refused("cannot send the server name " + host);
    }
    ssl.SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (ssl.SSL_set1_host(ssl_, host.c_str()) != 1)
      return refused("cannot check the certificate against the name " + host);
  }
  while (true) {
    const int rc = ssl.SSL_connect(ssl_);
    if (rc == 1) return {};
    const int why = ssl.SSL_get_error(ssl_, rc);
    Io waited = Io::kFailed;
    if (why == SSL_ERROR_WANT_READ) waited = Wait(fd_, POLLIN, deadline);
    if (why == SSL_ERROR_WANT_WRITE) waited = Wait(fd_, POLLOUT, deadline);
    if (waited == Io::kDone) continue;
    if (waited == Io::kTimeout) {
      return Fail(Error(ErrorKind::kOther,
                        "timed out after " + FormatDuration(deadline.total) + " in the TLS handshake with " + peer_));
    }
    const long verify = ssl.SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      certificate_rejected_ = true;
      return Fail(Error(ErrorKind::kOther, std::string("SSL certificate problem: ") +
                                               X509_verify_cert_error_string(verify) + " (" + peer_ + ")"));
    }
    const char* fallback = why == SSL_ERROR_SYSCALL ? "connection closed" : "handshake failed";
    return Fail(Error(ErrorKind::kOther, "TLS handshake with " + peer_ + " failed: " + SslReason(fallback)));
  }
}

Io Connection::Write(std::string_view data, const Deadline& deadline, std::string* error) {
  while (!data.empty()) {
    short wait_for = POLLOUT;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      std::size_t n = 0;
      const int rc = lib_->SSL_write_ex(ssl_, data.data(), data.size(), &n);
      if (rc == 1) {
        data.remove_prefix(n);
        continue;
      }
      const int why = lib_->SSL_get_error(ssl_, rc);
      if (why == SSL_ERROR_WANT_READ) {
        wait_for = POLLIN;
      } else if (why != SSL_ERROR_WANT_WRITE) {
        if (why == SSL_ERROR_SYSCALL || why == SSL_ERROR_ZERO_RETURN) return Io::kClosed;
        *error = "TLS: " + SslReason("write failed");
        return Io::kFailed;
      }
    } else {
      const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        if (errno == EPIPE || errno == ECONNRESET) return Io::kClosed;
        *error = std::strerror(errno);
        return Io::kFailed;
      }
    }
    const Io waited = Wait(fd_, wait_for, deadline);
    if (waited != Io::kDone) {
      if (waited == Io::kFailed) *error = std::strerror(errno);
      return waited;
    }
  }
  return Io::kDone;
}

Io Connection::Read(char* buf, std::size_t size, std::size_t* n, const Deadline& deadline, std::string* error) {
  *n = 0;
  while (true) {
    short wait_for = POLLIN;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      const int rc = lib_->SSL_read_ex(ssl_, buf, size, n);
      if (rc == 1) return Io::kDone;
      const int why = lib_->SSL_get_error(ssl_, rc);
      if (why == SSL_ERROR_WANT_WRITE) {
        wait_for = POLLOUT;
      } else if (why != SSL_ERROR_WANT_READ) {
        // A close without close_notify ends many answers that are otherwise whole.
        if (why == SSL_ERROR_ZERO_RETURN || why == SSL_ERROR_SYSCALL) return Io::kClosed;
        if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return Io::kClosed;
        *error = "TLS: " + SslReason("read failed");
        return Io::kFailed;
      }
    } else {
      const ssize_t got = recv(fd_, buf, size, 0);
      if (got > 0) {
        *n = static_cast<std::size_t>(got);
        return Io::kDone;
      }
      if (got == 0 || errno == ECONNRESET) return Io::kClosed;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        *error = std::strerror(errno);
        return Io::kFailed;
      }
    }
    const Io waited = Wait(fd_, wait_for, deadline);
    if (waited != Io::kDone) {
      if (waited == Io::kFailed) *error = std::strerror(errno);
      return waited;
    }
  }
}

bool Connection::Idle() {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 0) == 0) return true;
  if (ssl_ == nullptr) return false;  // data nobody asked for, or the close
  // TLS 1.3 servers send session tickets after the handshake; reading them
  // yields no data and leaves the connection usable.
  ERR_clear_error();
  char byte;
  std::size_t n = 0;
  const int rc = lib_->SSL_peek_ex(ssl_, &byte, 1, &n);
  return rc != 1 && lib_->SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ;
}

// The failure text of an I/O step that ended the exchange without an answer.
std::string IoFailure(Io io, const std::string& doing, const Connection& conn, const Deadline& deadline,
                      const std::string& error) {
  if (io == Io::kTimeout) return "timed out after " + FormatDuration(deadline.total) + " " + doing + " " + conn.peer();
  return doing + " " + conn.peer() + ": " + error;
}

// Asks the proxy for a tunnel to url's host and port.
Status OpenTunnel(Connection& conn, const HttpUrl& url, const HttpProxy& proxy, const Deadline& deadline) {
  std::string request = "CONNECT " + url.HostPort() + " HTTP/1.1\r\nHost: " + url.HostPort() + "\r\n";
  if (!proxy.authorization.empty()) request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  request += "\r\n";
  std::string error;
  Io io = conn.Write(request, deadline, &error);
  if (io == Io::kClosed) {
    return Fail(Error(ErrorKind::kOther, "proxy " + conn.peer() + " closed the connection before a tunnel"));
  }
  if (io != Io::kDone)
    return Fail(Error(ErrorKind::kOther, IoFailure(io, "asking for a tunnel from", conn, deadline, error)));
  AnswerReader answer(0, kMaxAnswerHead, true);
  char buf[4096];
  // One byte at a time: what follows the proxy's answer is the server's.
  while (!answer.Done()) {
    std::size_t n = 0;
    io = conn.Read(buf, 1, &n, deadline, &error);
    if (io == Io::kDone) {
      answer.Feed(std::string_view(buf, n));
    } else if (io == Io::kClosed) {
      answer.End();
    } else {
      return Fail(Error(ErrorKind::kOther, IoFailure(io, "waiting for a tunnel from", conn, deadline, error)));
    }
  }
  if (answer.Status() == 0) {
    const std::string why = answer.Failure().empty() ? "closed the connection" : answer.Failure();
    return Fail(Error(ErrorKind::kOther, "proxy " + conn.peer() + " gave no tunnel: " + why));
  }
  if (answer.Status() / 100 != 2) {
    return Fail(Error(ErrorKind::kOther, "CONNECT tunnel failed, response " + std::to_string(answer.Status())));
  }
  return {};
}

}  // namespace

struct HttpClient::Impl {
  std::mutex mu;  // one exchange at a time on the one connection
  Duration timeout = 0;
  std::string ca_file;  // empty: OpenSSL's default
  std::string ca_dir;
  std::shared_ptr<TlsContext> tls;  // made at the first https connection
  std::unique_ptr<Connection> conn;

  // A connection to url's server, the one kept from before when it is
  // still open.
  Result<Connection*> Connect(const HttpUrl& url, const std::optional<HttpProxy>& proxy, const Deadline& deadline);

 private:
  // A new connection, through the proxy when there is one, with TLS for https.
  Result<std::unique_ptr<Connection>> Open(const std::string& key, const HttpUrl& url,
                                           const std::optional<HttpProxy>& proxy, const Deadline& deadline);
  bool rejected_certificate_ = false;  // the last Open failed on the server's certificate
};

Result<Connection*> HttpClient::Impl::Connect(const HttpUrl& url, const std::optional<HttpProxy>& proxy,
                                              const Deadline& deadline) {
  std::string key = url.scheme + "://" + url.HostPort();
  if (proxy) key += " via " + proxy->host + ":" + std::to_string(proxy->port) + " " + proxy->authorization;
  if (conn && (conn->key() != key || !conn->Idle())) conn.reset();
  if (conn) return conn.get();

  if (url.scheme == "https" && !tls) {
    Result<std::shared_ptr<TlsContext>> made = SharedTlsContext(ca_file, ca_dir);
    if (!made) return Fail(made.error());
    tls = *made;
  }
  Result<std::unique_ptr<Connection>> fresh = Open(key, url, proxy, deadline);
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

Result<std::unique_ptr<Connection>> HttpClient::Impl::Open(const std::string& key, const HttpUrl& url,
                                                           const std::optional<HttpProxy>& proxy,
                                                           const Deadline& deadline) {
  rejected_certificate_ = false;
  auto fresh = std::make_unique<Connection>(key);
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
  const Deadline deadline{MonotonicNs() + impl_->timeout, impl_->timeout};
  Result<Connection*> connected = impl_->Connect(*target, *proxy, deadline);
  if (!connected) return Fail(connected.error());
  Connection& conn = **connected;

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
  Io io = conn.Write(head, deadline, &error);
  if (io == Io::kDone) io = conn.Write(body, deadline, &error);
  AnswerReader answer(max_body);
  char buf[kReadChunk];
  // A server may answer (a 413, say) and close before taking the whole
  // body; its answer still counts.
  if (io == Io::kClosed) io = Io::kDone;
  const char* doing = "sending to";
  if (io == Io::kDone) {
    doing = "waiting for the answer from";
    while (!answer.Done()) {
      std::size_t n = 0;
      io = conn.Read(buf, sizeof buf, &n, deadline, &error);
      if (io == Io::kDone) {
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
    } else if (io == Io::kClosed) {
      result = Fail(Error(ErrorKind::kOther, kClosedUnanswered));
    } else {
      result = Fail(Error(ErrorKind::kOther, IoFailure(io, doing, conn, deadline, error)));
    }
  }
  if (!answer.Reusable()) impl_->conn.reset();
  return result;
}

}  // namespace agent
