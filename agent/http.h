// A small HTTPS client for report delivery: one POST at a time on a reused
// connection, a 20 s overall timeout, redirects never followed, certificates
// checked against the system trust store (or SSL_CERT_FILE / SSL_CERT_DIR),
// proxies from the standard environment variables.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "error.h"

namespace agent {

struct HttpResponse {
  long status = 0;
};

class HttpClient {
 public:
  explicit HttpClient(Duration timeout = 20 * kSecond);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs body with the headers ("Name: value") exactly once; reads at most
  // max_body bytes of the answer within the timeout and discards them. Once a
  // status line has arrived the answer is that status, however its body ends.
  // A failure before it (resolution, connection, TLS, timeout, a connection
  // closed unanswered) is an error of kind kOther with the client's message;
  // a URL that can't be parsed is an error of kind kInvalid.
  Result<HttpResponse> Post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                            std::size_t max_body = 4096);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent
