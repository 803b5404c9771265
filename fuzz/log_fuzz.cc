// Feeds arbitrary bytes to the log-line escaping and checks what must hold
// for any message: the result is one line of valid UTF-8 with no control
// character (C0, DEL, C1) nor anything that breaks a line; text with none of
// what is escaped comes out unchanged; and escaping the result again only
// doubles its backslashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log.h"
#include "text.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Escaped(char32_t rune) {
  return rune < 0x20 || rune == 0x7F || rune == '\\' || (rune >= 0x80 && rune <= 0x9F) || rune == 0xAD ||
         rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF;
}

// Whether text is valid UTF-8 holding nothing the escaping changes.
bool Ordinary(std::string_view text) {
  while (!text.empty()) {
    char32_t rune;
    const std::size_t n = agent::DecodeRune(text, rune);
    if (n == 0 || Escaped(rune)) return false;
    text.remove_prefix(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const std::string once = agent::EscapeLogText(message);
  std::string doubled;
  std::string_view rest = once;
  while (!rest.empty()) {
    char32_t rune;
    const std::size_t n = agent::DecodeRune(rest, rune);
    Check(n != 0);
    Check(rune == '\\' || !Escaped(rune));
    doubled += rune == '\\' ? std::string_view("\\\\") : rest.substr(0, n);
    rest.remove_prefix(n);
  }
  // Every escape is at most four times the bytes it stands for ("\xNN" for
  // one byte, "\uNNNN" for two or three).
  Check(once.size() <= 4 * message.size());
  if (Ordinary(message)) Check(once == message);
  Check(agent::EscapeLogText(once) == doubled);
  return 0;
}
