#include "json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "text.h"

namespace agent {
namespace {

// What each byte needs: 0 copies it, 'u' writes \u00XX, '8' starts a UTF-8
// sequence to check, any other value is the letter after a backslash.
constexpr auto kByteEscapes = [] {
  struct Table {
    char escape[256] = {};
  } table;
  auto set = [&](char c, char escape) { table.escape[static_cast<unsigned char>(c)] = escape; };
  for (int c = 0; c < 0x20; c++) table.escape[c] = 'u';
  for (int c = 0x80; c < 0x100; c++) table.escape[c] = '8';
  set('\n', 'n');
  set('\r', 'r');
  set('\t', 't');
  set('"', '"');
  set('\\', '\\');
  // Kept out of the text so that a report shown in a web page cannot open markup.
  set('<', 'u');
  set('>', 'u');
  set('&', 'u');
  return table;
}();

constexpr char kHexDigits[] = "0123456789abcdef";
// Enough for a 20 KB report to be built without growing the buffer many times.
constexpr std::size_t kInitialCapacity = 4096;

// Lays out the shortest digits of a finite, non-zero magnitude the way the
// wire wants them. std::to_chars in fixed form would print the exact value of
// large doubles (12345678901234567168), not the shortest digits padded with
// zeros (12345678901234567000), so the layout is done here from the scientific
// form, which always carries the shortest digits.
void AppendMagnitude(std::string& out, double magnitude) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  (void)ec;  // 24 bytes hold any double in this form
  std::string_view sci(buf, end - buf);
  std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  std::string_view exp_text = sci.substr(e_pos + 1);  // sign and at least two digits

  int exponent = 0;
  std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exponent);
  if (exp_text[0] == '-') exponent = -exponent;

  if (exponent < -6 || exponent >= 21) {
    out += mantissa;
    out += 'e';
    out += exp_text[0];
    std::size_t first = 1;
    while (first + 1 < exp_text.size() && exp_text[first] == '0') first++;
    out += exp_text.substr(first);
    return;
  }

  char digits[20];
  std::size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, count);
    return;
  }
  std::size_t whole = static_cast<std::size_t>(exponent) + 1;  // digits before the point
  if (count <= whole) {
    out.append(digits, count);
    out.append(whole - count, '0');
  } else {
    out.append(digits, whole);
    out += '.';
    out.append(digits + whole, count - whole);
  }
}

template <typename Integer>
void AppendInteger(std::string& out, Integer value) {
  char buf[24];  // a 64-bit integer needs at most 20 digits and a sign
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

bool IsStructural(char c) { return c == '"' || c == ',' || c == ':' || c == '{' || c == '}' || c == '[' || c == ']'; }

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Bytes that need no escape are copied in runs, from `run` up to `i`.
  std::size_t run = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(text.data() + run, i - run); };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char escape = kByteEscapes.escape[c];
    if (escape == 0) {
      i++;
      continue;
    }
    if (escape != '8') {
      flush();
      out += '\\';
      if (escape == 'u') {
        char hex[5] = {'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
        out.append(hex, sizeof hex);
      } else {
        out += escape;
      }
      run = ++i;
      continue;
    }
    char32_t rune = 0;
    std::size_t length = DecodeRune(text.substr(i), rune);
    if (length == 0) {
      // One replacement per invalid byte, then decoding resumes at the next
      // byte: as ValidUTF8 does, which the capped fields of a report pass.
      flush();
      out += kReplacementCharacter;
      run = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      // Line terminators in JavaScript, which would break a report embedded in a script.
      flush();
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += length;
      run = i;
      continue;
    }
    i += length;
  }
  flush();
  out += '"';
}

bool AppendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += '0';
    return true;
  }
  AppendMagnitude(out, std::fabs(value));
  return true;
}

std::string IndentJson(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  std::size_t depth = 0;
  auto new_line = [&] {
    out += '\n';
    out.append(depth * 2, ' ');
  };
  std::size_t i = 0;
  while (i < compact.size()) {
    char c = compact[i];
    switch (c) {
      case '"': {
        // Copy the whole string literal, so that brackets, commas and colons
        // inside it are taken as text. A quote ends it unless an odd run of
        // backslashes stands before it.
        std::size_t j = i + 1;
        while (true) {
          const void* quote = std::memchr(compact.data() + j, '"', compact.size() - j);
          if (quote == nullptr) {
            j = compact.size();
            break;
          }
          std::size_t at = static_cast<const char*>(quote) - compact.data();
          std::size_t backslashes = 0;
          while (at - backslashes > i + 1 && compact[at - backslashes - 1] == '\\') backslashes++;
          j = at + 1;
          if (backslashes % 2 == 0) break;
        }
        out.append(compact.data() + i, j - i);
        i = j;
        continue;
      }
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        out += c;
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out += close;
          i += 2;
          continue;
        }
        depth++;
        new_line();
        break;
      }
      case '}':
      case ']':
        if (depth > 0) depth--;
        new_line();
        out += c;
        break;
      case ',':
        out += ',';
        new_line();
        break;
      case ':': out += ": "; break;
      default: {
        // A number or literal: copied whole up to the next token.
        std::size_t j = i + 1;
        while (j < compact.size() && !IsStructural(compact[j])) j++;
        out.append(compact.data() + i, j - i);
        i = j;
        continue;
      }
    }
    i++;
  }
  return out;
}

// Once a number has failed, every further write is ignored: the document as a
// whole is lost anyway.

void JsonWriter::BeforeValue() {
  if (need_comma_) {
    out_ += ',';
  } else if (out_.empty()) {
    out_.reserve(kInitialCapacity);
  }
}

void JsonWriter::BeginObject() {
  if (failed_) return;
  BeforeValue();
  out_ += '{';
  need_comma_ = false;
}

void JsonWriter::EndObject() {
  if (failed_) return;
  out_ += '}';
  need_comma_ = true;
}

void JsonWriter::BeginArray() {
  if (failed_) return;
  BeforeValue();
  out_ += '[';
  need_comma_ = false;
}

void JsonWriter::EndArray() {
  if (failed_) return;
  out_ += ']';
  need_comma_ = true;
}

void JsonWriter::Key(std::string_view key) {
  if (failed_) return;
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += ':';
  need_comma_ = false;
}

void JsonWriter::String(std::string_view value) {
  if (failed_) return;
  BeforeValue();
  AppendJsonString(out_, value);
  need_comma_ = true;
}

void JsonWriter::Int(int64_t value) {
  if (failed_) return;
  BeforeValue();
  AppendInteger(out_, value);
  need_comma_ = true;
}

void JsonWriter::Uint(uint64_t value) {
  if (failed_) return;
  BeforeValue();
  AppendInteger(out_, value);
  need_comma_ = true;
}

void JsonWriter::Double(double value) {
  if (failed_) return;
  BeforeValue();
  if (!AppendJsonNumber(out_, value)) {
    failed_ = true;
    error_ = "json: unsupported value: ";
    error_ += std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
    return;
  }
  need_comma_ = true;
}

void JsonWriter::Bool(bool value) {
  if (failed_) return;
  BeforeValue();
  out_ += value ? "true" : "false";
  need_comma_ = true;
}

void JsonWriter::Null() {
  if (failed_) return;
  BeforeValue();
  out_ += "null";
  need_comma_ = true;
}

Result<std::string> JsonWriter::Finish() {
  std::string out = std::move(out_);
  std::string error = std::move(error_);
  bool failed = failed_;
  out_.clear();
  error_.clear();
  need_comma_ = false;
  failed_ = false;
  if (failed) return Fail(Invalid(std::move(error)));
  return out;
}

}  // namespace agent
