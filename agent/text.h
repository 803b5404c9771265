// Text helpers shared by the parsers: bounded line reading, white-space fields,
// trimming, and the UTF-8-safe truncation used for everything that leaves the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace agent {

inline constexpr std::size_t kLineLimit = 64 * 1024;        // most kernel files, the config file
inline constexpr std::size_t kProcStatLineLimit = 1 << 20;  // /proc/stat on hosts with many CPUs

// Reads content line by line. A line ends at "\n" (a final line without one
// counts) and loses one "\r" before it. A line that together with its line end
// does not fit into `limit` bytes ends the reading and sets TooLong().
class LineReader {
 public:
  LineReader(std::string_view content, std::size_t limit) : rest_(content), limit_(limit) {}

  // The next line, or false at the end of the content or at a too-long line.
  bool Next(std::string_view& line);
  bool TooLong() const { return too_long_; }

 private:
  std::string_view rest_;
  std::size_t limit_;
  bool too_long_ = false;
};

// ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return.
inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// ASCII case, whatever the locale: only A to Z change, so that other bytes
// (UTF-8 among them) keep the text they had.
inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string AsciiLower(std::string_view text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The pieces of text between runs of white space.
std::vector<std::string_view> Fields(std::string_view text);

// Text without white space at either end.
std::string_view TrimSpace(std::string_view text);

// U+FFFD, which stands for each byte that begins no valid UTF-8 sequence.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Text with each byte that begins no valid UTF-8 sequence (DecodeRune) replaced
// by U+FFFD, decoding resumed at the next byte: the replacement the JSON writer
// makes, so that valid text is unchanged and the writer leaves the result as
// it is.
std::string ValidUTF8(std::string_view text);

// Text whose replaced form (ValidUTF8) has at most n bytes, unchanged: the
// JSON writer makes the same replacement, so the wire holds that form. A
// longer one: its replaced form cut at a character boundary at or before n,
// followed by "…". Either way the value on the wire has at most n + 3 bytes;
// the cut comes after the replacement, which would otherwise triple it.
std::string truncate(std::string_view text, std::size_t n);

// The items with ", " between them.
std::string Join(const std::vector<std::string>& items);

// Text in double quotes with backslash escapes for the quote, the backslash,
// control characters and invalid UTF-8 bytes (\xff); other characters stay.
std::string Quote(std::string_view text);
// The same escapes without the quotes, the double quote left as it is: text
// that stays on one line and carries no control character or escape sequence.
std::string Escape(std::string_view text);

// Decodes one UTF-8 sequence at the start of text. Returns its length (1..4)
// and sets rune, or returns 0 for an invalid or truncated sequence.
std::size_t DecodeRune(std::string_view text, char32_t& rune);

// Decimal number parsing of whole texts (no white space). Errors are of kind
// kInvalid: 'parsing "x": invalid syntax' or 'parsing "x": value out of range'.
Result<uint64_t> ParseUint(std::string_view text);  // digits only
Result<int64_t> ParseInt(std::string_view text);    // optional "+" or "-", then digits
Result<double> ParseFloat(std::string_view text);   // optional sign, decimal or exponent form; finite only

// Whether c is an ASCII digit 0-9, whatever the locale.
inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
// The value of an ASCII hex digit (either case), or -1.
inline int HexDigitValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Whether c is an ASCII letter a-z or A-Z, whatever the locale.
inline bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace agent
