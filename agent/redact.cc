// The redaction rules. The four base patterns run first, in their order, with
// RE2; the later rules only hide more of what they leave.
#include "redact.h"

#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "text.h"

namespace agent {

namespace {

// The secret patterns, in the order they are applied.
constexpr char kSecretAssignment[] =
    R"((?i)((?:pass(?:word|wd)?|pwd|secret|token|api[_-]?key|apikey|access[_-]?key|auth|credentials?|private[_-]?key)[=:])\S+)";
constexpr char kSecretOption[] = R"((?i)(--(?:pass(?:word|wd)?|secret|token|api-?key|auth)[ =])\S+)";
constexpr char kURLPassword[] = R"((://[^/\s:@]+:)[^@\s/]+@)";
constexpr char kGluedPassword[] = R"((\s-p)[^\s]+)";  // the MySQL and MariaDB clients' -pSECRET

struct RedactPatterns {
  explicit RedactPatterns(const RE2::Options& options)
      : assignment(kSecretAssignment, options),
        option(kSecretOption, options),
        url(kURLPassword, options),
        glued(kGluedPassword, options) {
    for (const RE2* re : {&assignment, &option, &url, &glued}) {
      if (!re->ok()) {
        std::fprintf(stderr, "redaction pattern %s: %s\n", re->pattern().c_str(), re->error().c_str());
        std::abort();
      }
    }
  }
  RE2 assignment, option, url, glued;
};

RE2::Options withEncoding(RE2::Options::Encoding encoding) {
  RE2::Options options;
  options.set_encoding(encoding);
  return options;
}

// In UTF-8 mode RE2 lets no class match a byte that is not valid UTF-8, so
// \S+ would stop at the first such byte and the rest of a secret would stay
// visible. Such text is matched byte by byte instead, where every byte but
// the five white-space characters is \S; valid text keeps the Unicode case
// folding.
const RedactPatterns& patternsFor(std::string_view text) {
  static const RedactPatterns utf8(withEncoding(RE2::Options::EncodingUTF8));
  static const RedactPatterns bytes(withEncoding(RE2::Options::EncodingLatin1));
  while (!text.empty()) {
    char32_t rune;
    std::size_t n = DecodeRune(text, rune);
    if (n == 0) return bytes;
    text.remove_prefix(n);
  }
  return utf8;
}

void replaceAll(std::string& text, RE2 RedactPatterns::*pattern, std::string_view rewrite) {
  RE2::GlobalReplace(&text, patternsFor(text).*pattern, rewrite);
}

}  // namespace

std::string redactBase(std::string_view cmdline) {
  std::string out(cmdline);
  replaceAll(out, &RedactPatterns::assignment, "\\1***");
  replaceAll(out, &RedactPatterns::option, "\\1***");
  replaceAll(out, &RedactPatterns::url, "\\1***@");
  // -p glued to a value is a port or a path for most programs; only these
  // clients take a password that way.
  if (out.find("mysql") != std::string::npos || out.find("mariadb") != std::string::npos) {
    replaceAll(out, &RedactPatterns::glued, "\\1***");
  }
  return out;
}

std::string Redact(std::string_view line) { return redactBase(line); }

}  // namespace agent
