#include "http_tunnel.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "http_answer.h"

namespace agent {

Status OpenTunnel(HttpConnection& conn, const HttpUrl& url, const HttpProxy& proxy, const HttpDeadline& deadline) {
  std::string request = "CONNECT " + url.HostPort() + " HTTP/1.1\r\nHost: " + url.HostPort() + "\r\n";
  if (!proxy.authorization.empty()) request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  request += "\r\n";
  std::string error;
  HttpIo io = conn.Write(request, deadline, &error);
  if (io == HttpIo::kClosed) {
    return Fail(Error(ErrorKind::kOther, "proxy " + conn.peer() + " closed the connection before a tunnel"));
  }
  if (io != HttpIo::kDone)
    return Fail(Error(ErrorKind::kOther, IoFailure(io, "asking for a tunnel from", conn, deadline, error)));
  AnswerReader answer(0, kMaxAnswerHead, true);
  char buf[4096];
  // One byte at a time: what follows the proxy's answer is the server's.
  while (!answer.Done()) {
    std::size_t n = 0;
    io = conn.Read(buf, 1, &n, deadline, &error);
    if (io == HttpIo::kDone) {
      answer.Feed(std::string_view(buf, n));
    } else if (io == HttpIo::kClosed) {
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

}  // namespace agent
