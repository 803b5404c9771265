// The parts of a request URL the HTTPS client needs, and the proxy the
// standard environment variables choose for it (https_proxy, http_proxy,
// all_proxy, no_proxy), read as libcurl reads them, so that a host set up for
// other programs sends the agent the same way.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace agent {

struct HttpUrl {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // a name or an address, IPv6 without its brackets
  int port = 0;        // the scheme's default when the URL names none
  std::string target;  // path and query, "/" at least; no fragment

  // The Host header: the host, bracketed when it is IPv6, and the port
  // unless it is the scheme's default.
  std::string Authority() const;
  // The host and the port always, as CONNECT asks for them.
  std::string HostPort() const;
};

// The URL split up; kInvalid when it is not an absolute http(s) URL with a
// host, kOther for another scheme (which libcurl also refused as a transport
// failure, not as a bad request).
Result<HttpUrl> ParseHttpUrl(std::string_view url);

// The scheme and host of a URL whose whole text passed a strict syntax
// check: scheme characters, "%" escapes of two hex digits, the characters a
// host and userinfo may hold, a port of digits only. Stricter than
// ParseHttpUrl, which takes what the client can send to: this is what the
// configured url must look like before its scheme and host are judged.
struct UrlSyntax {
  std::string scheme;    // as written
  std::string hostname;  // without port and without the brackets of an IPv6 literal; empty when none
  bool bracketed = false;
};

// nullopt when the text breaks the syntax; a URL without "//" has no host.
std::optional<UrlSyntax> ParseUrlSyntax(std::string_view text);

struct HttpProxy {
  std::string host;
  int port = 1080;            // libcurl's default when the variable names none
  std::string authorization;  // "Basic ..." from user:password in the variable, or empty
};

// Looks up an environment variable: its value, or nullptr when it is unset.
using EnvLookup = std::function<const char*(const char*)>;

// The proxy to tunnel through for url, or nullopt to go direct. An empty
// variable means no proxy. An error (kOther) for a proxy variable that
// names no host or a scheme other than http, quoting the variable through
// ProxyWithoutUserinfo.
Result<std::optional<HttpProxy>> ProxyFor(const HttpUrl& url, const EnvLookup& env);

// A proxy variable's value as any text may quote it: user and password
// (everything before the last "@" after the scheme) replaced by "***", so
// that "http://user:secret@proxy:3128" reads "http://***@proxy:3128".
// A value without "@" is returned as it is.
std::string ProxyWithoutUserinfo(std::string_view value);

// Whether a no_proxy list (names, domains, addresses, address/bits; commas
// or spaces between them; "*" for all) sends host direct: names match
// whole or on a dot boundary, case ignored, a leading dot optional;
// addresses match literally or by prefix.
bool NoProxyMatches(std::string_view host, std::string_view no_proxy);

}  // namespace agent
