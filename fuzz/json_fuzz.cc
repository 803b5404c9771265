// Feeds arbitrary bytes to the JSON writer as string values, keys and a
// double, and checks that the document is valid JSON and valid UTF-8, decodes
// back to the input (invalid bytes as U+FFFD), and that the indented form
// holds the same value and the same tokens.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json.h"
#include "text.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_fuzz: %s\n", what);
    std::abort();
  }
}

// Length of the well-formed UTF-8 sequence at the start of text, or 0. Written
// from the table of well-formed byte sequences, independently of the agent's
// decoder, so that each checks the other.
std::size_t WellFormedLength(std::string_view text) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  auto in = [&](std::size_t i, unsigned lo, unsigned hi) { return i < text.size() && at(i) >= lo && at(i) <= hi; };
  if (text.empty()) return 0;
  unsigned char b = at(0);
  if (b <= 0x7F) return 1;
  if (b >= 0xC2 && b <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (b == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (b == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (b == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (b == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = WellFormedLength(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

// The input with every byte outside a well-formed sequence replaced by U+FFFD.
std::string Replaced(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::size_t n = WellFormedLength(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

// The bytes of a JSON text without the white space between tokens.
std::string WithoutSpace(std::string_view text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\n') {
      out += c;
    }
  }
  return out;
}

// Escaped output holds no raw control characters, markup characters or
// JavaScript line terminators.
void CheckSafeBytes(std::string_view out) {
  for (char c : out) {
    unsigned char b = static_cast<unsigned char>(c);
    Check(b >= 0x20, "raw control character in output");
    Check(c != '<' && c != '>' && c != '&', "raw markup character in output");
  }
  Check(out.find("\xE2\x80\xA8") == std::string_view::npos, "raw U+2028 in output");
  Check(out.find("\xE2\x80\xA9") == std::string_view::npos, "raw U+2029 in output");
}

void CheckNumber(double value) {
  std::string text;
  bool ok = agent::AppendJsonNumber(text, value);
  if (!std::isfinite(value)) {
    Check(!ok && text.empty(), "non-finite number accepted");
    return;
  }
  Check(ok, "finite number refused");
  char* end = nullptr;
  double back = std::strtod(text.c_str(), &end);
  Check(end == text.c_str() + text.size(), "number not fully read back");
  Check(std::memcmp(&back, &value, sizeof value) == 0, "number does not round-trip");
  double magnitude = std::fabs(value);
  bool exponent = text.find('e') != std::string::npos;
  Check(exponent == (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)), "wrong notation");
  if (exponent) {
    std::size_t e = text.find('e');
    Check(e + 2 < text.size() && (text[e + 1] == '+' || text[e + 1] == '-') && text[e + 2] != '0',
          "malformed exponent");
  } else {
    Check(text.find('.') == std::string::npos || value != std::trunc(value), "decimal point on a whole value");
  }
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  Check(!parsed.is_discarded() && parsed.is_number(), "number is not JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  double value = 0;
  if (size >= sizeof value) {
    std::memcpy(&value, data, sizeof value);
    CheckNumber(value);
  }

  agent::JsonWriter w;
  w.BeginObject();
  w.Key("s");
  w.String(input);
  w.Key("k");
  w.BeginObject();
  w.Key(input);
  w.Int(static_cast<int64_t>(size));
  w.EndObject();
  w.Key("a");
  w.BeginArray();
  w.String(input);
  w.Double(std::isfinite(value) ? value : 0);
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.EndObject();
  agent::Result<std::string> doc = w.Finish();
  Check(doc.has_value(), "document with finite numbers failed");

  Check(IsValidUtf8(*doc), "output is not valid UTF-8");
  CheckSafeBytes(*doc);
  nlohmann::json parsed = nlohmann::json::parse(*doc, nullptr, false);
  Check(!parsed.is_discarded(), "output is not valid JSON");
  std::string want = Replaced(input);
  Check(parsed["s"].get<std::string>() == want, "string does not decode back");
  Check(parsed["a"][0].get<std::string>() == want, "array string does not decode back");
  Check(parsed["k"].size() == 1 && parsed["k"].begin().key() == want, "key does not decode back");

  // The reported form's replacement is the writer's, and a capped field stays
  // within its cap on the wire: the cut comes after the replacement.
  std::string valid = agent::ValidUTF8(input);
  Check(valid == want, "ValidUTF8 replaces otherwise than the writer");
  std::string literal;
  agent::AppendJsonString(literal, valid);
  std::string direct;
  agent::AppendJsonString(direct, input);
  Check(literal == direct, "ValidUTF8 changes the bytes on the wire");
  const std::size_t cap = size % 64;
  std::string cut = agent::truncate(input, cap);
  if (valid.size() <= cap) {
    Check(cut == input, "a text within its cap was changed");
  } else {
    Check(IsValidUtf8(cut), "a cut text is not valid UTF-8");
    Check(cut.size() <= cap + 3, "a cut text is longer than its cap");
  }
  std::string cut_literal;
  agent::AppendJsonString(cut_literal, cut);
  nlohmann::json cut_back = nlohmann::json::parse(cut_literal, nullptr, false);
  Check(!cut_back.is_discarded() && cut_back.get<std::string>().size() <= cap + 3,
        "a cut text decodes longer than its cap");

  std::string indented = agent::IndentJson(*doc);
  nlohmann::json reparsed = nlohmann::json::parse(indented, nullptr, false);
  Check(!reparsed.is_discarded(), "indented output is not valid JSON");
  Check(reparsed == parsed, "indented output holds another value");
  Check(WithoutSpace(indented) == *doc, "indented output holds other tokens");

  // Arbitrary bytes are not what the indenter is given, but must not break it.
  (void)agent::IndentJson(input);

  // A non-finite value fails the whole document.
  if (!std::isfinite(value)) {
    agent::JsonWriter bad;
    bad.BeginArray();
    bad.String(input);
    bad.Double(value);
    bad.EndArray();
    Check(!bad.Finish().has_value(), "non-finite number encoded");
  }
  return 0;
}
