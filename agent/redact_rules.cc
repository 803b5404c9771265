// The rules that need no knowledge of a program: secret-named assignments,
// options, members and headers, credentials in URLs, token shapes that
// providers give their keys, and PEM private key blocks.
#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "redact_scan.h"

namespace agent::redaction {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool wordStart(const Line& line, std::size_t i) { return i == 0 || isBlank(line[i - 1]); }

// The start of the run of name characters that ends at `end`.
std::size_t nameStart(const Line& line, std::size_t end) {
  std::size_t i = end;
  while (i > 0 && isNameChar(line[i - 1])) i--;
  return i;
}

// The end of a bare member or header value: a blank, a quote or the end of
// a JSON or YAML collection ends it.
std::size_t bareEnd(const Line& line, std::size_t begin) {
  std::size_t i = begin;
  while (i < line.size() && !isBlank(line[i]) && !isQuote(line[i]) && line[i] != ',' && line[i] != '}' &&
         line[i] != ']') {
    i++;
  }
  return i;
}

std::size_t skipBlanks(const Line& line, std::size_t i) {
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
  return i;
}

}  // namespace

// --- NAME=value and --name=value ---

namespace {

// Query parameters that sign a URL (cloud storage, shared access links): the
// URL itself is the credential.
constexpr std::string_view kSignatureParameters[] = {
    "sig",
    "signature",
    "x-amz-signature",
    "x-amz-security-token",
    "x-amz-credential",
    "x-goog-signature",
    "x-goog-credential",
};

// The end of a signature parameter's value: the next parameter, the
// fragment, a quote or a blank.
std::size_t parameterEnd(const Line& line, std::size_t begin) {
  std::size_t i = begin;
  while (i < line.size() && line[i] != '&' && line[i] != '#' && !isBlank(line[i]) && !isQuote(line[i])) i++;
  return i;
}

bool signatureParameter(const Line& line, std::size_t begin, std::size_t end) {
  if (begin == 0 || (line[begin - 1] != '?' && line[begin - 1] != '&')) return false;
  std::string_view name = line.text.substr(begin, end - begin);
  for (std::string_view p : kSignatureParameters) {
    if (EqualsIgnoreCase(name, p)) return true;
  }
  return false;
}

}  // namespace

void findAssignments(const Line& line, Spans& out) {
  for (std::size_t i = 0; i < line.size(); i++) {
    if (line[i] != '=' || (i + 1 < line.size() && line[i + 1] == '=')) continue;
    std::size_t begin = nameStart(line, i);
    if (begin == i) continue;
    if (signatureParameter(line, begin, i)) {
      hideValue(line, i + 1, parameterEnd(line, i + 1), out);
      continue;
    }
    if (!SecretName(line.text.substr(begin, i - begin))) continue;
    std::size_t end = line.valueEnd(i + 1);
    hideValue(line, i + 1, end, out);
    if (end > i) i = end - 1;
  }
}

// --- --name value and -name value ---

void findSecretOptions(const Line& line, Spans& out) {
  for (std::size_t i = 0; i + 1 < line.size(); i++) {
    if (line[i] != '-' || !wordStart(line, i)) continue;
    std::size_t name = line[i + 1] == '-' ? i + 2 : i + 1;
    if (name >= line.size() || !IsAsciiAlpha(line[name])) continue;
    std::size_t end = name;
    while (end < line.size() && isNameChar(line[end])) end++;
    // One blank, then a value that is not the next option.
    std::size_t value = end + 1;
    if (end >= line.size() || (line[end] != ' ' && line[end] != '\t') || value >= line.size()) continue;
    if (isBlank(line[value]) || line[value] == '-') continue;
    if (!SecretName(line.text.substr(i, end - i))) continue;
    std::size_t stop = line.valueEnd(value);
    hideValue(line, value, stop, out);
    i = stop;
  }
}

// --- "name": "value", name: value, and HTTP headers ---

namespace {

// The words of the Authorization schemes in use; the credentials follow them.
constexpr std::string_view kAuthSchemes[] = {
    "basic",        "bearer",
    "digest",       "token",
    "negotiate",    "ntlm",
    "apikey",       "api-key",
    "key",          "jwt",
    "oauth",        "hoba",
    "mutual",       "vapid",
    "dpop",         "gnap",
    "hmac",         "hawk",
    "bot",          "sso-key",
    "signature",    "aws4-hmac-sha256",
    "scram-sha-1",  "scram-sha-256",
    "privatetoken", "splunk",
    "otoken",
};

bool authScheme(std::string_view word) {
  for (std::string_view scheme : kAuthSchemes) {
    if (EqualsIgnoreCase(word, scheme)) return true;
  }
  return false;
}

// Authorization: SCHEME CREDENTIALS. Parameter lists ("a=1, b=2") are
// hidden word by word while a word ends in a comma.
void hideAuthorization(const Line& line, std::size_t v, Spans& out) {
  std::size_t first = bareEnd(line, v);
  if (first == v) return;
  std::size_t cred = skipBlanks(line, first);
  if (!authScheme(line.text.substr(v, first - v)) || cred == first) {
    out.push_back(Span{v, first});
    return;
  }
  while (cred < line.size()) {
    std::size_t end = cred;
    while (end < line.size() && !isBlank(line[end]) && !isQuote(line[end])) end++;
    if (end == cred) return;
    out.push_back(Span{cred, end});
    if (line[end - 1] != ',') return;
    std::size_t next = skipBlanks(line, end);
    if (next == end) return;
    cred = next;
  }
}

}  // namespace

// Cookie: a=1; b=2 hides every value and keeps the cookie names.
void hideCookiePairs(const Line& line, std::size_t v, Spans& out) {
  std::size_t i = v;
  while (i < line.size()) {
    std::size_t eq = i;
    while (eq < line.size() && line[eq] != '=' && line[eq] != ';' && !isBlank(line[eq]) && !isQuote(line[eq])) eq++;
    if (eq == i || eq >= line.size() || line[eq] != '=') return;
    std::size_t end = eq + 1;
    while (end < line.size() && line[end] != ';' && !isBlank(line[end]) && !isQuote(line[end])) end++;
    if (end > eq + 1) out.push_back(Span{eq + 1, end});
    if (end >= line.size() || line[end] != ';') return;
    i = skipBlanks(line, end + 1);
  }
}

namespace {

struct Member {
  std::size_t nameBegin = 0, nameEnd = 0;
};

// The name that the colon at `colon` ends: quoted ("name" : value), or bare
// at the start of a word or collection item (name: value), which leaves out
// the user of https://user:pw@host.
bool memberBefore(const Line& line, std::size_t colon, Member& m) {
  std::size_t end = colon;
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) end--;
  if (end > 0 && isQuote(line[end - 1])) {
    std::size_t close = end - 1;
    if (close > 0 && line[close - 1] == '\\') return false;  // the escaped form
    std::size_t begin = nameStart(line, close);
    if (begin == close || begin == 0 || line[begin - 1] != line[close]) return false;
    m = Member{begin, close};
    return true;
  }
  if (end != colon) return false;  // blanks before the colon only after a quoted name
  std::size_t begin = nameStart(line, colon);
  if (begin == colon) return false;
  if (begin > 0) {
    char before = line[begin - 1];
    if (!isBlank(before) && !isQuote(before) && before != '{' && before != ',' && before != '(' && before != '[') {
      return false;
    }
  }
  m = Member{begin, colon};
  return true;
}

// \"name\": \"value\", the JSON of a double-quoted shell string.
bool escapedMemberBefore(const Line& line, std::size_t colon, Member& m) {
  if (colon < 2 || line[colon - 1] != '"' || line[colon - 2] != '\\') return false;
  std::size_t close = colon - 2;
  std::size_t begin = nameStart(line, close);
  if (begin < 2 || begin == close || line[begin - 1] != '"' || line[begin - 2] != '\\') return false;
  m = Member{begin, close};
  return true;
}

}  // namespace

void findMembers(const Line& line, Spans& out) {
  std::size_t noEscapedCloseAfter = npos;  // an earlier search for \" found none from here on
  for (std::size_t colon = 0; colon < line.size(); colon++) {
    if (line[colon] != ':') continue;
    Member m;
    if (!escapedMemberBefore(line, colon, m) && !memberBefore(line, colon, m)) continue;
    std::string_view name = line.text.substr(m.nameBegin, m.nameEnd - m.nameBegin);
    std::size_t v = skipBlanks(line, colon + 1);
    if (v >= line.size()) continue;

    if (EqualsIgnoreCase(name, "authorization") || EqualsIgnoreCase(name, "proxy-authorization")) {
      hideAuthorization(line, isQuote(line[v]) ? v + 1 : v, out);
      continue;
    }
    if (EqualsIgnoreCase(name, "cookie") || EqualsIgnoreCase(name, "set-cookie")) {
      hideCookiePairs(line, isQuote(line[v]) ? v + 1 : v, out);
      continue;
    }
    if (!SecretName(name)) continue;

    if (line[v] == '\\' && v + 1 < line.size() && line[v + 1] == '"') {
      if (noEscapedCloseAfter != npos && v >= noEscapedCloseAfter) continue;
      std::size_t close = line.text.find("\\\"", v + 2);
      if (close == npos) {
        noEscapedCloseAfter = v;
        continue;
      }
      hideValue(line, v + 2, close, out);
    } else if (isQuote(line[v])) {
      std::size_t close = line.closingQuote(v);
      if (close == npos) continue;
      hideValue(line, v + 1, close, out);
    } else {
      hideValue(line, v, bareEnd(line, v), out);
    }
  }
}

// --- credentials in URLs ---

namespace {

// A login name as accounts are named (alice, deploy-bot, user42), as opposed
// to a token written where the user goes (https://TOKEN@host): short, lower
// case, digits only at the end, and no secret word in it.
bool loginName(std::string_view user) {
  constexpr std::size_t kLoginLimit = 20;
  if (user.empty() || user.size() > kLoginLimit) return false;
  if (!(user[0] >= 'a' && user[0] <= 'z') && user[0] != '_') return false;
  std::size_t i = 0;
  while (i < user.size() &&
         ((user[i] >= 'a' && user[i] <= 'z') || user[i] == '.' || user[i] == '_' || user[i] == '-')) {
    i++;
  }
  while (i < user.size() && IsAsciiDigit(user[i])) i++;
  if (i != user.size()) return false;
  for (std::string_view word : {"token", "secret", "pass", "key", "auth"}) {
    if (user.find(word) != std::string_view::npos) return false;
  }
  return true;
}

// The scheme that ends where "://" begins, lower-cased.
std::string schemeBefore(const Line& line, std::size_t sep) {
  std::size_t begin = sep;
  while (begin > 0 &&
         (isAlnum(line[begin - 1]) || line[begin - 1] == '+' || line[begin - 1] == '.' || line[begin - 1] == '-')) {
    begin--;
  }
  std::string scheme(line.text.substr(begin, sep - begin));
  for (char& c : scheme) c = AsciiLower(c);
  return scheme;
}

bool webScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme.ends_with("+http") || scheme.ends_with("+https");
}

}  // namespace

void findURLCredentials(const Line& line, Spans& out) {
  std::size_t from = 0;
  while (true) {
    std::size_t sep = line.text.find("://", from);
    if (sep == npos) return;
    std::size_t begin = sep + 3;
    std::size_t end = begin;
    while (end < line.size() && line[end] != '/' && line[end] != '\\' && !isBlank(line[end]) && !isQuote(line[end])) {
      end++;
    }
    from = end > begin ? end : begin;
    // The host follows the last "@": a password may hold "@" itself.
    std::size_t at = line.text.substr(begin, end - begin).rfind('@');
    if (at == npos) continue;
    at += begin;
    std::size_t colon = line.text.substr(begin, at - begin).find(':');
    if (colon != npos) {
      out.push_back(Span{begin + colon + 1, at});
    } else if (webScheme(schemeBefore(line, sep)) && !loginName(line.text.substr(begin, at - begin))) {
      out.push_back(Span{begin, at});
    }
  }
}

// --- token shapes ---

namespace {

// The prefixes and lengths that providers give their keys and tokens.
constexpr char kTokenShapes[] = R"(\b(?:)"
                                R"(gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{22,}|)"  // GitHub
                                R"(gl(?:pat|dt|rt|ptt|soat)-[A-Za-z0-9_-]{20,}|)"              // GitLab
                                R"(xox[abeprs]-[A-Za-z0-9-]{10,}|)"                            // Slack
                                R"((?:AKIA|ASIA)[A-Z0-9]{16}\b|)"                              // AWS access key ids
                                R"((?:sk|rk)_(?:live|test)_[A-Za-z0-9]{10,}|)"                 // Stripe
                                R"(eyJ[A-Za-z0-9_-]{7,}\.[A-Za-z0-9_-]{2,}\.[A-Za-z0-9_-]*|)"  // JSON Web Tokens
                                R"(npm_[A-Za-z0-9]{36}|)"                                      // npm
                                R"(hv[sbr]\.[A-Za-z0-9_-]{20,}|)"                              // Vault
                                R"(AIza[0-9A-Za-z_-]{35}|)"                                    // Google API keys
                                R"(SG\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,}|)"               // SendGrid
                                R"(dckr_pat_[A-Za-z0-9_-]{20,}|)"                              // Docker Hub
                                R"(dop_v1_[a-f0-9]{64}|)"                                      // DigitalOcean
                                R"(shp(?:at|ca|pa|ss)_[a-fA-F0-9]{32}|)"                       // Shopify
                                R"(pypi-[A-Za-z0-9_-]{50,}|)"                                  // PyPI
                                R"(hf_[A-Za-z0-9]{30,}|)"                                      // Hugging Face
                                R"(sk-(?:proj-|ant-)?[A-Za-z0-9_-]{32,})"                      // model API keys
                                R"())";

const RE2& tokenShapes() {
  static const RE2 re = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);  // ASCII shapes; any bytes around them
    return RE2(kTokenShapes, options);
  }();
  if (!re.ok()) {
    std::fprintf(stderr, "token shapes: %s\n", re.error().c_str());
    std::abort();
  }
  return re;
}

}  // namespace

void findTokenShapes(const Line& line, Spans& out) {
  const RE2& re = tokenShapes();
  std::size_t pos = 0;
  re2::StringPiece match;
  while (pos < line.size() && re.Match(line.text, pos, line.size(), RE2::UNANCHORED, &match, 1)) {
    std::size_t begin = static_cast<std::size_t>(match.data() - line.text.data());
    out.push_back(Span{begin, begin + match.size()});
    pos = begin + std::max<std::size_t>(match.size(), 1);
  }
}

// --- webhook URLs, whose path is the credential ---

void findWebhookPaths(const Line& line, Spans& out) {
  struct Hook {
    std::string_view prefix;
    char stop;  // the path's secret part ends here too
  };
  static constexpr Hook kHooks[] = {
      {"hooks.slack.com/services/", '?'}, {"hooks.slack.com/workflows/", '?'},
      {"discord.com/api/webhooks/", '?'}, {"discordapp.com/api/webhooks/", '?'},
      {"api.telegram.org/bot", '/'},      {"webhook.office.com/webhookb2/", '?'},
  };
  for (const Hook& hook : kHooks) {
    for (std::size_t at = line.text.find(hook.prefix); at != npos; at = line.text.find(hook.prefix, at + 1)) {
      std::size_t begin = at + hook.prefix.size();
      std::size_t end = begin;
      while (end < line.size() && line[end] != hook.stop && line[end] != '#' && !isBlank(line[end]) &&
             !isQuote(line[end])) {
        end++;
      }
      if (end > begin) out.push_back(Span{begin, end});
    }
  }
}

// --- PEM private keys ---

void findPrivateKeyBlocks(const Line& line, Spans& out) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::size_t kLabelLimit = 64;
  std::size_t from = 0;
  while (true) {
    std::size_t begin = line.text.find(kBegin, from);
    if (begin == npos) return;
    std::size_t label = begin + kBegin.size();
    std::size_t close = line.text.find("-----", label);
    from = label;
    if (close == npos) return;
    std::string_view name = line.text.substr(label, close - label);
    if (name.size() > kLabelLimit || name.find("PRIVATE KEY") == npos) continue;
    std::size_t body = close + 5;
    std::size_t end = line.text.find("-----END ", body);
    if (end == npos) end = line.size();
    if (end > body) out.push_back(Span{body, end});
    from = end;
  }
}

}  // namespace agent::redaction
