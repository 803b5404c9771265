// Feeds arbitrary bytes to the crontab and authorized-keys parsers and to the
// Base64 decoder, and checks what must hold for any content: entries that
// keep their label or account name, stay on one line and within their
// lengths, fingerprints of 43 characters, and Base64 that decodes only from
// its one canonical encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec.h"
#include "inventory_cron.h"
#include "inventory_ssh.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool OneLine(std::string_view text) { return text.find('\n') == std::string_view::npos; }

void CheckCrontab(std::string_view content, agent::CommandLineForm form) {
  constexpr std::string_view kLabel = "/etc/cron.d/fuzz";
  for (const std::string& entry : agent::ParseCrontab(content, kLabel, form)) {
    // The cut backs up over every byte that looks like the middle of a
    // character, so a line of such bytes may lose the space after the colon.
    Check(entry.starts_with(std::string(kLabel) + ":"));
    Check(entry.size() > kLabel.size() + 2);
    Check(entry.size() <= 303);
    Check(OneLine(entry));
    if (entry[kLabel.size() + 1] == ' ') Check(entry[kLabel.size() + 2] != '#' && entry[kLabel.size() + 2] != ' ');
  }
}

void CheckKeys(std::string_view content) {
  for (const std::string& entry : agent::ParseAuthorizedKeys(content, "root")) {
    Check(entry.starts_with("root "));
    Check(OneLine(entry));
    std::size_t mark = entry.find(" SHA256:");
    Check(mark != std::string::npos);
    Check(agent::keyType(std::string_view(entry).substr(5, mark - 5)));
    std::string_view rest = std::string_view(entry).substr(mark + 8);
    Check(rest.size() >= 43);
    Check(agent::DecodeBase64(std::string(rest.substr(0, 43)) + "=").has_value());
    rest.remove_prefix(43);
    // " [options]", then a comment of at most 60 bytes and the "…"; a
    // comment may itself read "[options]", so only the length is certain.
    Check(rest.empty() || rest.front() == ' ');
    Check(rest.size() <= 10 + 1 + 60 + 3);
  }
}

void CheckBase64(std::string_view text) {
  std::optional<std::string> bytes = agent::DecodeBase64(text);
  if (bytes) Check(agent::EncodeBase64(*bytes, true) == text);
  // And the other way round, on the input taken as bytes.
  std::string encoded = agent::EncodeBase64(text, true);
  Check(encoded.size() % 4 == 0);
  Check(agent::DecodeBase64(encoded) == std::string(text));
  std::string unpadded = agent::EncodeBase64(text, false);
  Check(encoded.starts_with(unpadded));
  Check(encoded.find_first_not_of('=', unpadded.size()) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  CheckCrontab(content, agent::CommandLineForm::kRedacted);
  CheckCrontab(content, agent::CommandLineForm::kProgram);
  CheckKeys(content);
  CheckBase64(content);
  return 0;
}
