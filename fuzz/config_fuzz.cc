// Arbitrary bytes as a configuration file, a single line and a duration: no
// crash, and every error stays on one line (user text is always quoted).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.h"

namespace {

void CheckOneLine(const agent::Error& err) {
  if (err.text().find_first_of("\r\n") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  agent::Config cfg = agent::DefaultConfig();
  if (auto parsed = cfg.parse(input); !parsed) CheckOneLine(parsed.error());
  if (auto valid = cfg.Validate(); !valid) CheckOneLine(valid.error());
  std::string endpoint = cfg.Endpoint();
  if (endpoint.size() < cfg.URL.size()) std::abort();

  std::string_view stripped = agent::stripComment(input);
  if (stripped.size() > input.size() || input.substr(0, stripped.size()) != stripped) std::abort();

  if (auto d = agent::parseDuration(input); !d) {
    CheckOneLine(d.error());
    if (d.error().kind() != agent::ErrorKind::kInvalid) std::abort();
  }
  return 0;
}
