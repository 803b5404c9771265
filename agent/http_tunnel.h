// The CONNECT tunnel through an http proxy that an https request takes: the
// proxy's answer is read on its own, byte by byte, so that nothing of the
// server's TLS is taken for it, and only a 2xx opens the way.
#pragma once

#include "error.h"
#include "http_connection.h"
#include "http_url.h"

namespace agent {

// Asks the proxy on conn for a tunnel to url's host and port. Fails with kind
// kOther, naming the proxy, when it closes, stalls past the deadline, answers
// no HTTP or refuses ("CONNECT tunnel failed, response 407").
Status OpenTunnel(HttpConnection& conn, const HttpUrl& url, const HttpProxy& proxy, const HttpDeadline& deadline);

}  // namespace agent
