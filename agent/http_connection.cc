/*
 * Carries one TCP connection, optionally wrapped in TLS, through a request and its answer, with
 * every blocking step bounded by one HttpDeadline. Open resolves the host, a literal address
 * directly and a name on a detached thread, and tries each address with a non-blocking connect.
 * StartTls, if used, follows Open and runs the handshake with the name or address checked against
 * the certificate. Write and Read loop over non-blocking calls, wait in poll when the socket or
 * OpenSSL asks for it, and map a peer's close to kClosed. Idle tells whether a kept connection can
 * carry another request.
 */
#include "http_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace agent {
namespace {

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Duration counts nanoseconds, so seconds are scaled by kSecond and tv_nsec is added as it is.
  return static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

// Waits for fd to become ready for events; kTimeout once the deadline passed.
HttpIo Wait(int fd, short events, const HttpDeadline& deadline) {
  while (true) {
    // The remaining time is recomputed each round, so a poll cut short by EINTR never stretches
    // the deadline. Readiness includes errors and hangups, which the next I/O call reports.
    const int ms = deadline.PollMs();
    if (ms == 0) return HttpIo::kTimeout;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, ms);
    if (n > 0) return HttpIo::kDone;
    if (n == 0) continue;  // the deadline is checked again at the top
    if (errno != EINTR) return HttpIo::kFailed;
  }
}

// Socket reads and writes for OpenSSL without SIGPIPE: a peer that closed
// must be an error to report, never a signal that ends the process.
int BioWrite(BIO* bio, const char* data, int size) {
  // Setting the retry flag on EAGAIN or EINTR makes OpenSSL report WANT_WRITE instead of a
  // failure, and Write then waits that out in poll.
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
  // Built once on first use and kept for the life of the process.
  static const BIO_METHOD* method = [] {
    // The socket method's control (fd, flush, close flag) with our I/O.
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    const BIO_METHOD* base = BIO_s_socket();
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_puts(m, BioPuts);
    // Taking control, create and destroy from the standard socket method keeps BIO_set_fd,
    // BIO_get_fd and BIO_NOCLOSE working.
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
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

  // Whichever of the thread and the waiter lets go last frees a result the waiter never took, as
  // after a timeout.
  ~Lookup() {
    if (found != nullptr) freeaddrinfo(found);
  }
};

// The addresses of host, within the deadline. A name server that does not
// answer can hold getaddrinfo longer than the whole timeout, so the lookup
// runs on a thread of its own that is left to end by itself when the
// deadline passes first.
Result<AddrList> Resolve(const std::string& host, int port, const HttpDeadline& deadline, const char* what) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A literal address resolves here with no lookup and no thread; a name makes this call fail at
  // once and falls through to the threaded lookup.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) return AddrList(found, freeaddrinfo);

  // The thread holds its own reference, so the Lookup outlives a Resolve that returned on timeout.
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
  // A deadline that has already passed fails without waiting; otherwise the predicate guards
  // against spurious wakeups.
  if (left <= 0 || !lookup->finished.wait_for(lock, std::chrono::nanoseconds(left), [&] { return lookup->done; })) {
    return Fail(Error(ErrorKind::kOther,
                      "timed out after " + FormatDuration(deadline.total) + " resolving " + what + " " + host));
  }
  const int rc = lookup->rc;
  // Taking the list clears it, so ~Lookup does not free it a second time.
  found = std::exchange(lookup->found, nullptr);
  // A success with no addresses is reported as an unknown name.
  if (rc != 0 || found == nullptr) {
    if (found != nullptr) freeaddrinfo(found);
    return Fail(Error(ErrorKind::kOther, std::string("Could not resolve ") + what + ": " + host + " (" +
                                             gai_strerror(rc != 0 ? rc : EAI_NONAME) + ")"));
  }
  return AddrList(found, freeaddrinfo);
}

}  // namespace

HttpDeadline HttpDeadline::In(Duration total) { return HttpDeadline{MonotonicNs() + total, total}; }

Duration HttpDeadline::Left() const { return end_ns - MonotonicNs(); }

int HttpDeadline::PollMs() const {
  const Duration left = Left();
  // Rounds up so that any time left maps to at least 1 ms: 2.3 ms gives 3, and 1 ns gives 1. Only
  // a passed deadline gives 0, which Wait takes as a timeout.
  return left <= 0 ? 0 : static_cast<int>((left + kMillisecond - 1) / kMillisecond);
}

HttpConnection::~HttpConnection() {
  if (ssl_ != nullptr) lib_->SSL_free(ssl_);  // closes nothing: the BIO does not own fd_
  if (fd_ >= 0) close(fd_);
}

Status HttpConnection::Open(const std::string& host, int port, const HttpDeadline& deadline, const char* what) {
  // Set first so the connect errors and all later TLS and I/O messages can name the peer.
  peer_ = host + " port " + std::to_string(port);
  Result<AddrList> addresses = Resolve(host, port, deadline, what);
  if (!addresses) return Fail(addresses.error());
  const int64_t start = MonotonicNs();
  int error = ECONNREFUSED;
  for (const addrinfo* ai = addresses->get(); ai != nullptr; ai = ai->ai_next) {
    // The socket is non-blocking, so connect returns EINPROGRESS and its wait is bounded by the
    // deadline.
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    int ok = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    if (ok == EINPROGRESS) {
      const HttpIo waited = Wait(fd, POLLOUT, deadline);
      // A timeout ends the whole attempt; later addresses are not tried once the time is gone.
      if (waited == HttpIo::kTimeout) {
        close(fd);
        return Fail(
            Error(ErrorKind::kOther, "timed out after " + FormatDuration(deadline.total) + " connecting to " + peer_));
      }
      socklen_t len = sizeof ok;
      // SO_ERROR gives the outcome of the pending connect; a failed poll or getsockopt leaves its
      // errno instead.
      if (waited != HttpIo::kDone || getsockopt(fd, SOL_SOCKET, SO_ERROR, &ok, &len) != 0) ok = errno;
    }
    if (ok == 0) {
      const int one = 1;
      // Turns off Nagle's delay, since the head and the body go out as separate writes.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      return {};
    }
    close(fd);
    // The message reports the error of the last address tried.
    error = ok;
  }
  const int64_t ms = (MonotonicNs() - start) / kMillisecond;
  return Fail(Error(ErrorKind::kOther,
                    "Failed to connect to " + peer_ + " after " + std::to_string(ms) + " ms: " + std::strerror(error)));
}

Status HttpConnection::StartTls(const TlsContext& tls, const std::string& host, const HttpDeadline& deadline) {
  // Empties OpenSSL's error queue so that what is left after a failure comes from this handshake.
  ERR_clear_error();
  // lib_ is set before ssl_ so the destructor has it when freeing ssl_.
  lib_ = &tls.lib();
  const LibSsl& ssl = *lib_;
  ssl_ = ssl.SSL_new(tls.get());
  BIO* bio = ssl_ != nullptr ? BIO_new(NoSignalSocket()) : nullptr;
  if (bio == nullptr) return Fail(Error(ErrorKind::kOther, "TLS with " + peer_ + ": " + SslReason("out of memory")));
  // BIO_NOCLOSE leaves fd_ to the destructor, which closes it after freeing the SSL object.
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
    // A literal address is matched against the certificate's IP entries, and no server name is
    // sent.
    if (X509_VERIFY_PARAM_set1_ip_asc(ssl.SSL_get0_param(ssl_), host.c_str()) != 1) {
      return refused("cannot check the certificate against the address " + host);
    }
  } else {
    // SSL_set_tlsext_host_name, spelled out.
    if (ssl.SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) !=
        1) {
      return refused("cannot send the server name " + host);
    }
    // Wildcards must cover a whole label: "*.example.com" may match, but "w*.example.com" never
    // does.
    ssl.SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (ssl.SSL_set1_host(ssl_, host.c_str()) != 1)
      return refused("cannot check the certificate against the name " + host);
  }
  while (true) {
    const int rc = ssl.SSL_connect(ssl_);
    if (rc == 1) return {};
    const int why = ssl.SSL_get_error(ssl_, rc);
    HttpIo waited = HttpIo::kFailed;
    // Only WANT_READ or WANT_WRITE lead to a wait and another try; every other error leaves waited
    // at kFailed.
    if (why == SSL_ERROR_WANT_READ) waited = Wait(fd_, POLLIN, deadline);
    if (why == SSL_ERROR_WANT_WRITE) waited = Wait(fd_, POLLOUT, deadline);
    if (waited == HttpIo::kDone) continue;
    if (waited == HttpIo::kTimeout) {
      return Fail(Error(ErrorKind::kOther,
                        "timed out after " + FormatDuration(deadline.total) + " in the TLS handshake with " + peer_));
    }
    const long verify = ssl.SSL_get_verify_result(ssl_);
    // A failed verification is told apart and marked, so HttpClient can load the deferred bundle
    // and repeat the handshake on a new connection.
    if (verify != X509_V_OK) {
      certificate_rejected_ = true;
      return Fail(Error(ErrorKind::kOther, std::string("SSL certificate problem: ") +
                                               X509_verify_cert_error_string(verify) + " (" + peer_ + ")"));
    }
    const char* fallback = why == SSL_ERROR_SYSCALL ? "connection closed" : "handshake failed";
    return Fail(Error(ErrorKind::kOther, "TLS handshake with " + peer_ + " failed: " + SslReason(fallback)));
  }
}

HttpIo HttpConnection::Write(std::string_view data, const HttpDeadline& deadline, std::string* error) {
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
      // TLS may need to read before it can write, so the wait is then for input.
      if (why == SSL_ERROR_WANT_READ) {
        wait_for = POLLIN;
      } else if (why != SSL_ERROR_WANT_WRITE) {
        // A peer that closed or reset maps to kClosed, which Post treats as possibly answered
        // before it goes on to read.
        if (why == SSL_ERROR_SYSCALL || why == SSL_ERROR_ZERO_RETURN) return HttpIo::kClosed;
        *error = "TLS: " + SslReason("write failed");
        return HttpIo::kFailed;
      }
    } else {
      const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      // A zero or would-block send falls through to wait until the socket is writable.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        if (errno == EPIPE || errno == ECONNRESET) return HttpIo::kClosed;
        *error = std::strerror(errno);
        return HttpIo::kFailed;
      }
    }
    const HttpIo waited = Wait(fd_, wait_for, deadline);
    if (waited != HttpIo::kDone) {
      // A poll failure leaves its errno; a timeout leaves error untouched, since IoFailure words
      // it from the deadline.
      if (waited == HttpIo::kFailed) *error = std::strerror(errno);
      return waited;
    }
  }
  return HttpIo::kDone;
}

HttpIo HttpConnection::Read(char* buf, std::size_t size, std::size_t* n, const HttpDeadline& deadline,
                            std::string* error) {
  *n = 0;
  while (true) {
    short wait_for = POLLIN;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      const int rc = lib_->SSL_read_ex(ssl_, buf, size, n);
      // Returns as soon as some bytes arrive, at most size of them.
      if (rc == 1) return HttpIo::kDone;
      const int why = lib_->SSL_get_error(ssl_, rc);
      if (why == SSL_ERROR_WANT_WRITE) {
        wait_for = POLLOUT;
      } else if (why != SSL_ERROR_WANT_READ) {
        // A close without close_notify ends many answers that are otherwise whole.
        if (why == SSL_ERROR_ZERO_RETURN || why == SSL_ERROR_SYSCALL) return HttpIo::kClosed;
        // An EOF without close_notify may also come as a protocol error with this reason, and it
        // too counts as a close.
        if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return HttpIo::kClosed;
        *error = "TLS: " + SslReason("read failed");
        return HttpIo::kFailed;
      }
    } else {
      const ssize_t got = recv(fd_, buf, size, 0);
      if (got > 0) {
        *n = static_cast<std::size_t>(got);
        return HttpIo::kDone;
      }
      // A recv of 0 is an orderly close, and a reset counts the same.
      if (got == 0 || errno == ECONNRESET) return HttpIo::kClosed;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        *error = std::strerror(errno);
        return HttpIo::kFailed;
      }
    }
    const HttpIo waited = Wait(fd_, wait_for, deadline);
    if (waited != HttpIo::kDone) {
      if (waited == HttpIo::kFailed) *error = std::strerror(errno);
      return waited;
    }
  }
}

bool HttpConnection::Idle() {
  // A zero-timeout poll: nothing readable means nothing has arrived since the last answer.
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 0) == 0) return true;
  if (ssl_ == nullptr) return false;  // data nobody asked for, or the close
  // TLS 1.3 servers send session tickets after the handshake; reading them
  // yields no data and leaves the connection usable.
  ERR_clear_error();
  char byte;
  std::size_t n = 0;
  const int rc = lib_->SSL_peek_ex(ssl_, &byte, 1, &n);
  // Idle only when the peek found no application data and OpenSSL wants more input, meaning only
  // tickets or nothing was pending; data or a close means the connection can't be reused.
  return rc != 1 && lib_->SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ;
}

// The failure text of an I/O step that ended the exchange without an answer.
std::string IoFailure(HttpIo io, const std::string& doing, const HttpConnection& conn, const HttpDeadline& deadline,
                      const std::string& error) {
  // A timeout is worded from the deadline's total, and any other failure from the error text.
  if (io == HttpIo::kTimeout)
    return "timed out after " + FormatDuration(deadline.total) + " " + doing + " " + conn.peer();
  return doing + " " + conn.peer() + ": " + error;
}

}  // namespace agent
