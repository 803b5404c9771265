// The white space the parsers split at, and the refusal line of the readers.
#include "inventory_files.h"

#include "log.h"
#include "text.h"

namespace agent {
namespace {

// Tab through carriage return and space, plus the listed wider code points and the range 0x2000 to
// 0x200A, are the white space that words splits at.
bool unicodeSpace(char32_t rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return rune >= 0x2000 && rune <= 0x200A;
  }
}

}  // namespace

std::size_t nextChar(std::string_view text, bool& space) {
  char32_t rune = 0;
  std::size_t n = DecodeRune(text, rune);
  // When DecodeRune reports zero length, stepping over a single byte keeps the loop in words
  // moving forward on invalid input.
  if (n == 0) {
    space = false;
    return 1;
  }
  space = unicodeSpace(rune);
  return n;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    bool space = false;
    std::size_t n = nextChar(text.substr(i), space);
    // start holds npos between words. A space ends the open word and a non-space starts one, so "
    // a  b" gives "a" and "b" with no empty pieces.
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // The last word has no following space to end it.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string joinWords(const std::vector<std::string_view>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); i++) {
    if (i > from) out += ' ';
    out += parts[i];
  }
  return out;
}

void refuse(Readout& out, std::string_view what, const std::string& name, std::string_view why, bool listed) {
  std::string line(what);
  line += ' ';
  line += name;
  line += " refused, not read: ";
  line += why;
  LogOnce(line, line);
  // With listed false, the refusal is only logged and the path stays out of unreadable.
  if (listed) out.unreadable.push_back(name);
}

}  // namespace agent
