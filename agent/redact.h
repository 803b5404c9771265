// Redaction of command lines and cron lines before they leave the host: four
// base patterns for `name=value` secrets, long secret options, URL passwords
// and the MySQL clients' glued -p, then rules for the forms that real tools
// take (secret-named options, the password options of well-known clients,
// headers, JSON members, URL and connection-string credentials, token shapes,
// quoted values). Every rule only ever replaces a secret value by "***".
#pragma once

#include <string>
#include <string_view>

namespace agent {

// What of a command line leaves the host: the redacted line, or only the
// program (argv0 of a process, the first word of a cron command).
enum class CommandLineForm { kRedacted, kProgram };

// The line with passwords, tokens, keys and credentials replaced by "***".
// Linear in the line's length; never fails.
std::string Redact(std::string_view line);

// The four base patterns alone, as earlier releases applied them but for
// quoted values, which are hidden up to their close; the benchmarks compare
// the full rule set against it.
std::string redactBase(std::string_view line);

}  // namespace agent
