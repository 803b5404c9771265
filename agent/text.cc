#include "text.h"

#include <charconv>
#include <optional>
#include <system_error>

namespace agent {

bool LineReader::Next(std::string_view& line) {
  if (rest_.empty() || too_long_) return false;
  std::size_t end = rest_.find('\n');
  std::size_t length = end == std::string_view::npos ? rest_.size() : end;
  // The line end needs a byte of the buffer too; a final line without one
  // still needs room to see that the content ended.
  if (length + 1 > limit_) {
    too_long_ = true;
    return false;
  }
  line = rest_.substr(0, length);
  rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string ValidUTF8(std::string_view text) {
  // Most text is ASCII or valid already: only a text with an invalid byte is
  // built anew.
  std::size_t i = 0;
  char32_t rune = 0;
  auto validAt = [&](std::size_t at) {
    return static_cast<unsigned char>(text[at]) < 0x80 ? std::size_t{1} : DecodeRune(text.substr(at), rune);
  };
  std::size_t length;
  while (i < text.size() && (length = validAt(i)) != 0) i += length;
  if (i == text.size()) return std::string(text);

  std::string out(text.substr(0, i));
  while (i < text.size()) {
    length = validAt(i);
    if (length == 0) {
      out += kReplacementCharacter;
      i++;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string truncate(std::string_view text, std::size_t n) {
  // Each replacement makes a byte three: the replaced form is as long as the
  // text only when nothing was replaced.
  std::string out = ValidUTF8(text);
  if (out.size() <= n) return out.size() == text.size() ? out : std::string(text);
  std::size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) --i;
  out.resize(i);
  out += "\u2026";
  return out;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::size_t DecodeRune(std::string_view text, char32_t& rune) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  std::size_t length;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, min = 0x80, rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, min = 0x800, rune = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, min = 0x10000, rune = b0 & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; i++) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, UTF-16 surrogates and values past U+10FFFF are invalid.
  if (rune < min || (rune >= 0xD800 && rune <= 0xDFFF) || rune > 0x10FFFF) return 0;
  return length;
}

namespace {

// The backslash escapes Quote and Escape share; the double quote is escaped
// only inside quotes, where it would end the text.
void appendEscaped(std::string& out, std::string_view text, bool inQuotes) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [&](char prefix, uint32_t value, int digits) {
    out += '\\';
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
  };
  while (!text.empty()) {
    char32_t rune = 0;
    std::size_t length = DecodeRune(text, rune);
    if (length == 0) {
      hex('x', static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    switch (rune) {
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (rune == '"' && inQuotes) {
          out += "\\\"";
        } else if (rune < 0x20 || rune == 0x7F) {
          hex('x', rune, 2);
        } else if ((rune >= 0x80 && rune <= 0x9F) || rune == 0xAD || rune == 0x2028 || rune == 0x2029 ||
                   rune == 0xFEFF) {
          // C1 controls (0x9b opens an escape sequence as ESC [ does), and
          // what is invisible or breaks a line in a viewer.
          hex('u', rune, 4);
        } else {
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  appendEscaped(out, text, true);
  out += '"';
  return out;
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, false);
  return out;
}

namespace {

Error NumberError(std::string_view text, std::errc ec) {
  std::string msg = "parsing \"";
  msg += text;
  msg += ec == std::errc::result_out_of_range ? "\": value out of range" : "\": invalid syntax";
  return Invalid(std::move(msg));
}

// Runs from_chars over the whole text; a leftover byte is a syntax error.
template <typename T, typename... Args>
Result<T> FromChars(std::string_view whole, std::string_view digits, Args... args) {
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, args...);
  if (ec == std::errc() && end != digits.data() + digits.size()) ec = std::errc::invalid_argument;
  if (ec != std::errc()) return Fail(NumberError(whole, ec));
  return value;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view text) {
  // from_chars would take a leading "-" for signed types only, but be explicit.
  if (text.empty() || text.front() < '0' || text.front() > '9')
    return Fail(NumberError(text, std::errc::invalid_argument));
  return FromChars<uint64_t>(text, text, 10);
}

namespace {

// The text after an optional sign ("+" dropped, "-" kept for from_chars), or
// nullopt when a second sign follows the first.
std::optional<std::string_view> SignedDigits(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::string_view body = digits;
  if (!body.empty() && body.front() == '-' && digits.size() == text.size()) body.remove_prefix(1);
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  return digits;
}

}  // namespace

Result<int64_t> ParseInt(std::string_view text) {
  std::optional<std::string_view> digits = SignedDigits(text);
  if (!digits) return Fail(NumberError(text, std::errc::invalid_argument));
  return FromChars<int64_t>(text, *digits, 10);
}

Result<double> ParseFloat(std::string_view text) {
  std::optional<std::string_view> digits = SignedDigits(text);
  // Decimal forms only: the words "inf" and "nan" are no count a kernel writes,
  // and a non-finite value would poison every figure computed from it.
  if (!digits) return Fail(NumberError(text, std::errc::invalid_argument));
  std::string_view body = *digits;
  if (body.front() == '-') body.remove_prefix(1);
  if (body.empty() || !(body.front() == '.' || IsAsciiDigit(body.front()))) {
    return Fail(NumberError(text, std::errc::invalid_argument));
  }
  return FromChars<double>(text, *digits, std::chars_format::general);
}

}  // namespace agent
