// Feeds arbitrary bytes to the full redaction and checks what must hold for
// any line: it returns, its output grows by at most the "***" markers it
// writes, valid UTF-8 stays valid, and a second pass changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "redact.h"
#include "text.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool ValidUTF8(std::string_view text) {
  while (!text.empty()) {
    char32_t rune;
    std::size_t n = agent::DecodeRune(text, rune);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::size_t Markers(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = text.find("***"); at != std::string_view::npos; at = text.find("***", at + 3)) n++;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string once = agent::Redact(line);
  Check(once.size() <= line.size() + 3 * Markers(once));
  if (ValidUTF8(line)) Check(ValidUTF8(once));
  Check(agent::Redact(once) == once);
  return 0;
}
