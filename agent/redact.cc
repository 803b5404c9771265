// The redaction of a line: the four base patterns run first, in their order,
// with RE2, exactly as earlier releases applied them (except that a value
// opening a quote is hidden up to its close); the rules of redact_rules.cc
// and redact_clients.cc then read the result and only ever hide more of it.
#include "redact.h"

#include <algorithm>
#include <optional>
#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "redact_scan.h"
#include "text.h"

namespace agent {
namespace {

using redaction::Line;
using redaction::Span;
using redaction::Spans;

constexpr std::string_view kMarker = "***";

// The base patterns, in the order they are applied.
constexpr char kSecretAssignment[] =
    R"((?i)((?:pass(?:word|wd)?|pwd|secret|token|api[_-]?key|apikey|access[_-]?key|auth|credentials?|private[_-]?key)[=:])\S+)";
constexpr char kSecretOption[] = R"((?i)(--(?:pass(?:word|wd)?|secret|token|api-?key|auth)[ =])\S+)";
constexpr char kURLPassword[] = R"((://[^/\s:@]+:)[^@\s/]+@)";
constexpr char kGluedPassword[] = R"((\s-p)[^\s]+)";  // the MySQL and MariaDB clients' -pSECRET

struct BasePatterns {
  explicit BasePatterns(const RE2::Options& options)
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
const BasePatterns& patternsFor(std::string_view text) {
  static const BasePatterns utf8(withEncoding(RE2::Options::EncodingUTF8));
  static const BasePatterns bytes(withEncoding(RE2::Options::EncodingLatin1));
  while (!text.empty()) {
    char32_t rune;
    std::size_t n = DecodeRune(text, rune);
    if (n == 0) return bytes;
    text.remove_prefix(n);
  }
  return utf8;
}

// Replaces every match by its group 1 and "***", left to right, as
// RE2::GlobalReplace with "\1***" does; but where the hidden value opens a
// quote (password='two words') it is hidden up to the close, not only up to
// the first blank. False when nothing matched.
bool hideValues(std::string& text, const RE2& re) {
  std::string out;
  std::string_view view(text);
  std::optional<Line> line;  // indexed only once a match needs it
  std::size_t pos = 0;
  re2::StringPiece match[2];
  while (pos < view.size() && re.Match(view, pos, view.size(), RE2::UNANCHORED, match, 2)) {
    std::size_t begin = static_cast<std::size_t>(match[0].data() - view.data());
    std::size_t value = static_cast<std::size_t>(match[1].data() - view.data()) + match[1].size();
    if (!line) line.emplace(view);
    // Past the quoted part the value runs to the next blank, as \S+ does.
    std::size_t end = begin + match[0].size();
    if (std::size_t quoted = line->valueEnd(value); quoted > end) end = line->wordEnd(quoted);
    out.append(view.substr(pos, value - pos));
    out.append(kMarker);
    pos = end;
  }
  if (!line) return false;
  out.append(view.substr(pos));
  text = std::move(out);
  return true;
}

// The spans sorted, and those that overlap or touch joined.
Spans merged(Spans spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  Spans out;
  for (const Span& s : spans) {
    if (s.begin >= s.end) continue;
    if (!out.empty() && s.begin <= out.back().end) {
      out.back().end = std::max(out.back().end, s.end);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

std::string hideSpans(std::string_view text, const Spans& spans) {
  std::string out;
  out.reserve(text.size() + 3 * spans.size());
  std::size_t pos = 0;
  for (const Span& s : spans) {
    out.append(text.substr(pos, s.begin - pos));
    out.append(kMarker);
    pos = s.end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string redactBase(std::string_view line) {
  std::string out(line);
  // Hiding a value can remove the bytes that made the text invalid UTF-8,
  // so the encoding is chosen again after every change.
  const BasePatterns* patterns = &patternsFor(out);
  if (hideValues(out, patterns->assignment)) patterns = &patternsFor(out);
  if (hideValues(out, patterns->option)) patterns = &patternsFor(out);
  if (RE2::GlobalReplace(&out, patterns->url, "\\1***@") > 0) patterns = &patternsFor(out);
  // -p glued to a value is a port or a path for most programs; only these
  // clients take a password that way.
  if (out.find("mysql") != std::string::npos || out.find("mariadb") != std::string::npos) {
    hideValues(out, patterns->glued);
  }
  return out;
}

namespace {

// Hiding a value can take quotes and blanks out of the line, and with them
// what pairs with what; another pass over the result then finds where the
// rules now reach. Real lines settle after a pass that hides and one that
// confirms; the bound keeps any line linear.
constexpr int kMaxPasses = 8;

// The base patterns, then the rules on their result.
std::string redactPass(std::string_view text) {
  std::string base = redactBase(text);
  const Line line(base);
  Spans spans;
  redaction::findAssignments(line, spans);
  redaction::findSecretOptions(line, spans);
  redaction::findMembers(line, spans);
  redaction::findURLCredentials(line, spans);
  redaction::findTokenShapes(line, spans);
  redaction::findPrivateKeyBlocks(line, spans);
  redaction::findWebhookPaths(line, spans);
  redaction::findClientPasswords(line, spans);
  redaction::findConnectStrings(line, spans);

  // A span that is already exactly a marker changes nothing.
  Spans hide;
  for (const Span& s : merged(std::move(spans))) {
    if (std::string_view(base).substr(s.begin, s.end - s.begin) != kMarker) hide.push_back(s);
  }
  return hide.empty() ? base : hideSpans(base, hide);
}

}  // namespace

std::string Redact(std::string_view text) {
  std::string out(text);
  for (int pass = 0; pass < kMaxPasses; pass++) {
    std::string next = redactPass(out);
    if (next == out) return out;
    out = std::move(next);
  }
  // Only a line built to keep the passes going gets here; none of it leaves.
  return std::string(kMarker);
}

}  // namespace agent
