#include "http_url.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <initializer_list>

#include "codec.h"
#include "text.h"

namespace agent {
namespace {

// A port of 1 to 65535 in decimal; nullopt otherwise.
std::optional<int> ParsePort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

struct Authority {
  std::string userinfo;  // as written, still escaped
  std::string host;
  std::optional<int> port;
};

// "[user[:password]@]host[:port]", host an IPv6 literal in brackets or
// anything else without a colon; nullopt when it doesn't split that way.
std::optional<Authority> SplitAuthority(std::string_view text) {
  Authority out;
  if (std::size_t at = text.rfind('@'); at != std::string_view::npos) {
    out.userinfo = std::string(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  std::string_view port;
  bool has_port = false;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      has_port = true;
    }
    in6_addr addr;
    if (inet_pton(AF_INET6, out.host.c_str(), &addr) != 1) return std::nullopt;
  } else {
    const std::size_t colon = text.find(':');
    out.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      has_port = true;
    }
  }
  if (out.host.empty()) return std::nullopt;
  for (char c : out.host) {
    // Nothing that could break a request line or a header.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '/' || c == '?' || c == '#' || c == '@') {
      return std::nullopt;
    }
  }
  // An empty port ("host:") is the default, as libcurl takes it.
  if (has_port && !port.empty()) {
    out.port = ParsePort(port);
    if (!out.port) return std::nullopt;
  }
  return out;
}

// %XX escapes decoded; a "%" that starts none stays as it is.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of the first of the names that is set, empty or not.
const char* FirstSet(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* value = env(name)) return value;
  }
  return nullptr;
}

// Letters, digits, "+", "-" and "." after a letter, as RFC 3986 spells a scheme.
bool IsSchemeName(std::string_view text) {
  if (text.empty() || !IsAsciiAlpha(text[0])) return false;
  for (char c : text) {
    const bool ok = IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Every "%" must start an escape of two hex digits.
bool ValidEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); i++) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || HexDigitValue(text[i + 1]) < 0 || HexDigitValue(text[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

bool ValidHostChars(std::string_view host, bool allow_colon) {
  for (char ch : host) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || IsAsciiAlpha(ch) || IsAsciiDigit(ch)) continue;
    if (std::strchr("-._~!$&'()*+,;=%", ch) != nullptr) continue;
    if (allow_colon && ch == ':') continue;
    return false;
  }
  return ValidEscapes(host);
}

bool ValidUserinfo(std::string_view userinfo) {
  for (char ch : userinfo) {
    if (static_cast<unsigned char>(ch) >= 0x80 || IsAsciiAlpha(ch) || IsAsciiDigit(ch)) continue;
    if (std::strchr("-._:~!$&'()*+,;=%@", ch) == nullptr) return false;
  }
  return ValidEscapes(userinfo);
}

bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

// An address with its length in bytes (4 or 16), or 0 when text is none.
struct Address {
  unsigned char bytes[16] = {};
  int size = 0;
};

Address ParseAddress(std::string_view text) {
  Address out;
  const std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), out.bytes) == 1) {
    out.size = 4;
  } else if (inet_pton(AF_INET6, s.c_str(), out.bytes) == 1) {
    out.size = 16;
  }
  return out;
}

// Whether the entry ("address" or "address/bits") covers the address.
bool AddressMatches(const Address& host, std::string_view entry) {
  int bits = host.size * 8;
  if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    std::string_view count = entry.substr(slash + 1);
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), bits);
    if (count.empty() || ec != std::errc() || end != count.data() + count.size() || bits < 0 || bits > host.size * 8) {
      return false;
    }
    entry = entry.substr(0, slash);
  }
  if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
  const Address net = ParseAddress(entry);
  if (net.size != host.size) return false;
  const int whole = bits / 8;
  if (std::memcmp(net.bytes, host.bytes, static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
  return (net.bytes[whole] & mask) == (host.bytes[whole] & mask);
}

}  // namespace

std::string HttpUrl::Authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (scheme == "https" ? 443 : 80)) out += ":" + std::to_string(port);
  return out;
}

std::string HttpUrl::HostPort() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<HttpUrl> ParseHttpUrl(std::string_view url) {
  auto bad = [&](const char* why) { return Fail(Invalid("bad URL \"" + std::string(url) + "\": " + why)); };
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return bad("it holds a space or a control character");
  }
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("no scheme");
  HttpUrl out;
  out.scheme = AsciiLower(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https") {
    return Fail(Error(ErrorKind::kOther, "unsupported scheme \"" + out.scheme + "\" in \"" + std::string(url) + "\""));
  }
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  const std::size_t path = rest.find_first_of("/?");
  std::optional<Authority> authority = SplitAuthority(rest.substr(0, path));
  if (!authority) return bad("no usable host and port");
  out.host = authority->host;
  out.port = authority->port.value_or(out.scheme == "https" ? 443 : 80);
  out.target = path == std::string_view::npos ? "/" : std::string(rest.substr(path));
  if (out.target.front() == '?') out.target.insert(0, "/");
  return out;
}

std::optional<UrlSyntax> ParseUrlSyntax(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  UrlSyntax url;
  std::size_t stop = text.find_first_of(":/?#");
  if (stop == std::string_view::npos || text[stop] != ':') return url;  // no scheme, so no host
  std::string_view scheme = text.substr(0, stop);
  if (!IsSchemeName(scheme)) return std::nullopt;
  url.scheme = std::string(scheme);
  std::string_view rest = text.substr(stop + 1);

  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!ValidEscapes(rest.substr(hash + 1))) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) rest = rest.substr(0, question);
  if (!rest.starts_with("//")) {
    if (!ValidEscapes(rest)) return std::nullopt;
    return url;  // opaque or path only: no host
  }
  rest.remove_prefix(2);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && !ValidEscapes(rest.substr(slash))) return std::nullopt;

  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!ValidUserinfo(authority.substr(0, at))) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view port;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    host = authority.substr(1, close - 1);
    if (!ValidHostChars(host, true)) return std::nullopt;
    url.bracketed = true;
  } else {
    host = authority;
    if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (!ValidHostChars(host, false)) return std::nullopt;
  }
  if (!AllDigits(port)) return std::nullopt;
  url.hostname = std::string(host);
  return url;
}

Result<std::optional<HttpProxy>> ProxyFor(const HttpUrl& url, const EnvLookup& env) {
  if (const char* no_proxy = FirstSet(env, {"no_proxy", "NO_PROXY"})) {
    if (NoProxyMatches(url.host, no_proxy)) return std::nullopt;
  }
  // Plain http takes only the lower-case name: HTTP_PROXY is what a CGI
  // program finds set from a request's "Proxy:" header.
  const char* value = url.scheme == "https" ? FirstSet(env, {"https_proxy", "HTTPS_PROXY"}) : env("http_proxy");
  const char* name = url.scheme == "https" ? "https_proxy" : "http_proxy";
  if (value == nullptr) {
    value = FirstSet(env, {"all_proxy", "ALL_PROXY"});
    name = "all_proxy";
  }
  if (value == nullptr || *value == '\0') return std::nullopt;

  // The whole value is quoted, as it was set, but for its credentials.
  auto bad = [&](const std::string& why) {
    return Fail(Error(ErrorKind::kOther, std::string(name) + " \"" + ProxyWithoutUserinfo(value) + "\": " + why));
  };
  std::string_view text(value);
  if (const std::size_t sep = text.find("://"); sep != std::string_view::npos) {
    const std::string scheme = AsciiLower(text.substr(0, sep));
    // What stands before "://" may be credentials in a value written wrong.
    if (!IsSchemeName(scheme)) return bad("unsupported proxy scheme (only http proxies are)");
    if (scheme != "http") return bad("unsupported proxy scheme \"" + scheme + "\" (only http proxies are)");
    text.remove_prefix(sep + 3);
  }
  text = text.substr(0, text.find('/'));
  std::optional<Authority> authority = SplitAuthority(text);
  if (!authority) return bad("no usable host and port");
  HttpProxy proxy;
  proxy.host = authority->host;
  proxy.port = authority->port.value_or(proxy.port);
  if (!authority->userinfo.empty()) {
    const std::size_t colon = authority->userinfo.find(':');
    std::string credentials = PercentDecode(std::string_view(authority->userinfo).substr(0, colon)) + ":";
    if (colon != std::string::npos)
      credentials += PercentDecode(std::string_view(authority->userinfo).substr(colon + 1));
    proxy.authorization = "Basic " + EncodeBase64(credentials, true);
  }
  return proxy;
}

std::string ProxyWithoutUserinfo(std::string_view value) {
  std::size_t start = 0;
  if (const std::size_t sep = value.find("://"); sep != std::string_view::npos && IsSchemeName(value.substr(0, sep))) {
    start = sep + 3;
  }
  // The last "@", wherever it is: a password may hold "/", "?" or "#"
  // unescaped, which would put it past where the host seems to end.
  const std::size_t at = value.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(value);
  return std::string(value.substr(0, start)) + "***" + std::string(value.substr(at));
}

bool NoProxyMatches(std::string_view host, std::string_view no_proxy) {
  if (no_proxy == "*") return true;
  const Address address = ParseAddress(host);
  if (address.size == 0 && host.ends_with('.')) host.remove_suffix(1);
  std::size_t pos = 0;
  while (pos < no_proxy.size()) {
    const std::size_t end = std::min(no_proxy.find_first_of(", \t", pos), no_proxy.size());
    std::string_view entry = no_proxy.substr(pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (address.size != 0) {
      if (AddressMatches(address, entry)) return true;
      continue;
    }
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.ends_with('.')) entry.remove_suffix(1);
    if (entry.empty() || entry.size() > host.size()) continue;
    const std::string_view tail = host.substr(host.size() - entry.size());
    if (EqualsIgnoreCase(tail, entry) && (tail.size() == host.size() || host[host.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace agent
