/*
 * Gives the crontab, SSH key, key type, login shell and base64 functions bodies that ignore their
 * arguments and return an empty readout or list, false, an empty string or no value.
 */
#include "security.h"

namespace agent {

Readout ReadCrontabs(const std::string&) { return {}; }
std::vector<std::string> ParseCrontab(std::string_view, std::string_view) { return {}; }
Readout ReadSSHKeys(const std::string&, const std::vector<PasswdEntry>&) { return {}; }
std::vector<std::string> ParseAuthorizedKeys(std::string_view, std::string_view) { return {}; }
bool keyType(std::string_view) { return false; }
bool LoginShell(std::string_view) { return false; }
std::optional<std::string> DecodeBase64(std::string_view) { return std::nullopt; }
std::string EncodeBase64(std::string_view, bool) { return ""; }

}  // namespace agent
