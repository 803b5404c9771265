// One connection of the HTTPS client: a name lookup bounded by the deadline,
// a non-blocking connect to the first address that takes it, TLS with the
// certificate checked against the host's name or address, and reads and
// writes that end at the deadline. The client decides what goes over it.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "clock.h"
#include "error.h"
#include "http_tls_context.h"
#include "http_tls_library.h"

namespace agent {

// The end of one exchange, on the monotonic clock, and its length for the
// failure texts ("timed out after 20s ...").
struct HttpDeadline {
  int64_t end_ns = 0;
  Duration total = 0;

  // The deadline total from now.
  static HttpDeadline In(Duration total);
  Duration Left() const;
  // The wait left for poll, in whole milliseconds rounded up; 0 when passed.
  int PollMs() const;
};

// How an I/O step ended.
enum class HttpIo { kDone, kClosed, kTimeout, kFailed };

class HttpConnection {
 public:
  explicit HttpConnection(std::string key) : key_(std::move(key)) {}
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  const std::string& key() const { return key_; }
  const std::string& peer() const { return peer_; }

  // Connects to the first address of host that takes the connection.
  Status Open(const std::string& host, int port, const HttpDeadline& deadline, const char* what);
  // Starts TLS on the connection, checking the certificate against host.
  Status StartTls(const TlsContext& tls, const std::string& host, const HttpDeadline& deadline);
  // Writes all of data; on failure *error says why.
  HttpIo Write(std::string_view data, const HttpDeadline& deadline, std::string* error);
  // Reads some bytes into buf; n is 0 unless kDone.
  HttpIo Read(char* buf, std::size_t size, std::size_t* n, const HttpDeadline& deadline, std::string* error);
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

// The failure text of an I/O step that ended the exchange without an answer.
std::string IoFailure(HttpIo io, const std::string& doing, const HttpConnection& conn, const HttpDeadline& deadline,
                      const std::string& error);

}  // namespace agent
