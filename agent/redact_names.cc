// Which names name a secret. A name is cut into parts at "-", "_" and "."; a
// part is a secret word when it is one whole ("token", not "tokenizer"), a
// compound that tools glue ("requirepass", "storepass") or a word with the
// secret word at its end ("dbpassword", "authtoken"). Words next to it can
// turn it into the name of a place or setting ("password-file",
// "PASS_MAX_DAYS") or of a flag ("no-password", "ask-vault-pass").
#include <algorithm>
#include <string>
#include <vector>

#include "redact_scan.h"

namespace agent::redaction {
namespace {

constexpr std::string_view kSecretWords[] = {
    "pass",   "passwd", "password",   "passphrase",  "pwd",    "secret",  "token",
    "apikey", "bearer", "credential", "credentials", "passin", "passout",  // the openssl forms
};

// Glued forms of the clients, key stores and servers that take them.
constexpr std::string_view kCompounds[] = {
    "requirepass", "masterauth",  "masterpass", "storepass",  "keypass",   "srcstorepass", "deststorepass",
    "srckeypass",  "destkeypass", "newpass",    "oldpass",    "adminpass", "rootpass",     "userpass",
    "dbpass",      "accesskey",   "secretkey",  "privatekey", "authkey",   "masterkey",
};

// A part ending in one of these is a secret word with a qualifier in front.
constexpr std::string_view kSecretEndings[] = {"password", "passwd", "passphrase", "secret", "token", "apikey"};

// "key" names a secret only after one of these: api-key, access_key.
constexpr std::string_view kKeyQualifiers[] = {"api", "access", "private", "auth", "master", "secret", "subscription"};

// Names that hold a secret word but take a file or a flag's place.
constexpr std::string_view kNotSecret[] = {"auth-user-pass"};

// After the secret word: the name is of where the secret is kept, or of a
// setting about it, and its value is no secret.
constexpr std::string_view kPlaceWords[] = {
    "file",           "files",      "filename", "path",     "dir",      "directory", "folder",   "fd",
    "stdin",          "env",        "var",      "variable", "cmd",      "command",   "program",  "prog",
    "script",         "helper",     "url",      "uri",      "endpoint", "name",      "store",    "manager",
    "source",         "length",     "len",      "min",      "max",      "policy",    "expiry",   "expires",
    "expire",         "expiration", "age",      "ttl",      "lifetime", "timeout",   "type",     "mode",
    "authentication", "auth",       "required", "enabled",  "disabled", "prompt",    "reset",    "change",
    "rotation",       "complexity", "strength", "count",    "limit",    "retries",   "attempts", "format",
    "encoding",       "algorithm",  "algo",     "header",   "prefix",   "suffix",    "scheme",   "realm",
    "audience",       "scope",      "scopes",   "issuer",   "version",  "size",      "bits",     "label",
    "location",       "ref",        "arn",      "hint",     "plugin",   "agent",     "keyring",  "cache",
    "backend",        "provider",   "service",  "method",   "days",     "hours",     "minutes",  "seconds",
    "warn",           "stdout",     "output",   "chars",    "charset",  "generator",
};

// Before the secret word: the option is a flag that takes no value.
constexpr std::string_view kFlagWords[] = {"no",      "ask",    "prompt", "skip",  "without",
                                           "disable", "enable", "allow",  "empty", "forgot"};

template <std::size_t N>
bool in(const std::string_view (&list)[N], std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

bool endsInSecretWord(std::string_view part) {
  for (std::string_view ending : kSecretEndings) {
    if (part.size() > ending.size() && part.ends_with(ending)) return true;
  }
  return false;
}

// A secret word glued to a place word in one part: "passfile", "tokenurl".
bool gluedPlace(std::string_view part) {
  for (std::string_view word : kSecretWords) {
    if (part.size() > word.size() && part.starts_with(word) && in(kPlaceWords, part.substr(word.size()))) {
      return true;
    }
  }
  return false;
}

// `endings` is off for options with one dash, where -psecret is -p and a
// value rather than a name that ends in "secret".
bool secretPart(const std::vector<std::string>& parts, std::size_t i, bool endings) {
  const std::string& part = parts[i];
  if (in(kSecretWords, part) || in(kCompounds, part)) return true;
  if (part == "key") return i > 0 && in(kKeyQualifiers, parts[i - 1]);
  return endings && endsInSecretWord(part);
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// The lower-case pieces of a name split at its separators.
std::vector<std::string> splitParts(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); i++) {
    if (i < name.size() && name[i] != '-' && name[i] != '_' && name[i] != '.') continue;
    if (i > start) parts.push_back(lowered(name.substr(start, i - start)));
    start = i + 1;
  }
  return parts;
}

// The humps of a camel-case word, lower-cased: "dbPassword" is db, password.
std::vector<std::string> splitHumps(std::string_view word) {
  std::vector<std::string> humps;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= word.size(); i++) {
    bool step = i < word.size() && word[i] >= 'A' && word[i] <= 'Z' && word[i - 1] >= 'a' && word[i - 1] <= 'z';
    if (i < word.size() && !step) continue;
    humps.push_back(lowered(word.substr(start, i - start)));
    start = i;
  }
  return humps;
}

// Decides on the parts: the last secret word counts, unless a place word
// follows it or a flag word precedes it.
bool secretParts(const std::vector<std::string>& parts, bool endings) {
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (!secretPart(parts, i, endings)) continue;
    for (std::size_t j = i + 1; j < parts.size(); j++) {
      if (in(kPlaceWords, parts[j]) || gluedPlace(parts[j])) return false;
    }
    for (std::size_t j = 0; j < i; j++) {
      if (in(kFlagWords, parts[j])) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

bool SecretName(std::string_view name) {
  const bool endings = !(name.starts_with('-') && !name.starts_with("--"));
  while (name.starts_with('-')) name.remove_prefix(1);
  const std::string lower = lowered(name);
  // Every secret word and compound holds one of these; most names hold none.
  constexpr std::string_view kMarks[] = {"pass", "pwd", "secret", "token", "key", "bearer", "credential", "auth"};
  if (std::none_of(std::begin(kMarks), std::end(kMarks),
                   [&](std::string_view mark) { return lower.find(mark) != std::string::npos; })) {
    return false;
  }
  if (in(kNotSecret, lower)) return false;
  std::vector<std::string> parts = splitParts(name);
  if (parts.empty()) return false;
  if (secretParts(parts, endings)) return true;
  // camelCase only at the end of a name: "adminPass", "apiKey", but not
  // "PasswordAuthentication".
  std::size_t last = name.find_last_of("-_.");
  std::vector<std::string> humps = splitHumps(last == std::string_view::npos ? name : name.substr(last + 1));
  if (humps.size() < 2) return false;
  std::size_t end = humps.size() - 1;
  if (!secretPart(humps, end, endings)) return false;
  return !in(kFlagWords, humps[end - 1]);
}

}  // namespace agent::redaction
