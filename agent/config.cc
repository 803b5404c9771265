// The configuration file: `key: value` lines with comments, dash and bracket
// lists, applied over the defaults; then every bound is checked. The URL rules
// need only the scheme and the host, which ParseUrlSyntax checks and finds.
#include "config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "fs.h"
#include "http_url.h"
#include "text.h"

namespace agent {

namespace {

// 16 << 20 bytes, which is 16 MiB, the most ReadRegularFile reads of the config file.
constexpr std::size_t kConfigFileLimit = 16u << 20;
// When this variable is set and not empty, LoadConfig uses it in place of the file's token.
constexpr char kTokenEnv[] = "KESTRELMOOR_AGENT_TOKEN";

constexpr char kTokenMissing[] = "token is missing";
constexpr char kTokenCharacters[] = "token has unexpected characters";
// The token of packaging/kestrelmoor-agent.yaml, which the package installs:
// an installation nobody edited would otherwise send 401s all day.
constexpr char kExampleToken[] = "REPLACE-WITH-YOUR-TOKEN";
constexpr char kTokenPlaceholder[] = "token: still the example placeholder; set the token given by the server";
// The bounds in these messages are the ones Validate enforces, in the same order.
constexpr char kSampleBounds[] = "sample_interval must be between 5s and 10m";
constexpr char kHeartbeatBounds[] =
    "heartbeat_interval must be between 30s and 10m, and not shorter than sample_interval";
constexpr char kRollupBounds[] = "rollup_interval must be between heartbeat_interval and 1h";
constexpr char kEventGapBounds[] = "event_min_gap must be between 10s and 10m";
constexpr char kSetuidBounds[] = "setuid_interval must be at least 1m";
constexpr char kWebRootIntervalBounds[] = "web_root_interval must be at least 1m";

Error LineError(int line, std::string_view text) {
  return Invalid("line " + std::to_string(line) + ": " + std::string(text));
}

// Drops one pair of matching double quotes or apostrophes around the text.
std::string_view Unquote(std::string_view text) {
  // Both ends must be the same quote character and the text at least two long. So a lone quote, or
  // 'a", is returned unchanged.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// Optional sign, then at least one digit, nothing else.
bool IsDecimalInteger(std::string_view text) {
  // A sign alone leaves the text empty, which is rejected.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

// A decimal integer above zero; "key: \"value\"" otherwise.
Result<int64_t> PositiveInteger(std::string_view key, std::string_view value) {
  // The value starts out failed, so text like "1e3" or "0x10" never reaches ParseInt. Zero and
  // negative numbers fail as well, and the message names the key and the quoted value.
  Result<int64_t> n = Fail(Invalid("not an integer"));
  if (IsDecimalInteger(value)) n = ParseInt(value);
  if (!n || *n <= 0) return Fail(Invalid(std::string(key) + ": " + Quote(value)));
  return n;
}

Error DurationError(std::string_view text) { return Invalid("time: invalid duration " + Quote(text)); }

// The loopback addresses and "localhost", where plain http stays on the host.
bool IsLoopbackHost(const UrlSyntax& url) {
  if (url.bracketed) {
    // The zone after '%' is dropped because inet_pton does not take it.
    std::string literal = url.hostname.substr(0, url.hostname.find('%'));  // without the zone
    in6_addr addr{};
    if (inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&addr) && addr.s6_addr[12] == 127;
  }
  if (url.hostname == "localhost") return true;
  in_addr addr{};
  if (inet_pton(AF_INET, url.hostname.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

Result<CommandLineForm> ParseCommandLineForm(std::string_view value) {
  if (value == "redacted") return CommandLineForm::kRedacted;
  if (value == "program") return CommandLineForm::kProgram;
  return Fail(Invalid("command_lines must be redacted or program (got " + Quote(value) + ")"));
}

// Letters, digits, '-' and '_' are the only characters Validate accepts in a token.
bool IsTokenChar(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '-' || c == '_'; }

}  // namespace

Config DefaultConfig() { return Config{}; }

// set trims trailing slashes from URL, so the join never keeps them.
std::string Config::Endpoint() const { return URL + kReportPath; }

std::string_view stripComment(std::string_view line) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return line.substr(0, i);
    }
  }
  return line;
}

Result<Duration> parseDuration(std::string_view text) {
  const std::string_view orig = text;
  // A bare integer counts as seconds, so "30" is 30 s. Multiplying by kSecond must not overflow.
  if (IsDecimalInteger(text)) {
    auto seconds = ParseInt(text);
    Duration d = 0;
    if (!seconds || __builtin_mul_overflow(*seconds, kSecond, &d)) return Fail(DurationError(orig));
    return d;
  }

  // The value is accumulated unsigned, so that the most negative duration
  // (2^63 before its sign) can still be written.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // "0" is the only number accepted without a unit, signed or not.
  if (text == "0") return 0;
  if (text.empty()) return Fail(DurationError(orig));

  uint64_t total = 0;
  while (!text.empty()) {
    if (text.front() != '.' && !IsAsciiDigit(text.front())) return Fail(DurationError(orig));

    uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < text.size() && IsAsciiDigit(text[i]); i++) {
      // The check comes before the multiplication so that whole*10 cannot wrap. The check after
      // the addition keeps whole within 2^63.
      if (whole > kMax / 10) return Fail(DurationError(orig));
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      if (whole > kMax) return Fail(DurationError(orig));
    }
    bool digits_before = i > 0;
    text.remove_prefix(i);

    // Digits past what fits in the fraction only lose precision.
    uint64_t fraction = 0;
    double scale = 1;
    bool digits_after = false;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < text.size() && IsAsciiDigit(text[i]); i++) {
        digits_after = true;
        if (overflow) continue;
        // Once the fraction cannot take another digit, the remaining digits are consumed without
        // changing fraction or scale.
        if (fraction > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
        if (next > kMax) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      text.remove_prefix(i);
    }
    // A lone "." with no digits on either side fails.
    if (!digits_before && !digits_after) return Fail(DurationError(orig));

    // The unit runs up to the next digit or '.', so "1h30m" reads as 1 h followed by 30 m.
    for (i = 0; i < text.size() && text[i] != '.' && !IsAsciiDigit(text[i]); i++) {
    }
    if (i == 0) return Fail(Invalid("time: missing unit in duration " + Quote(orig)));
    std::string_view unit_text = text.substr(0, i);
    text.remove_prefix(i);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = kNanosecond;
    } else if (unit_text == "us" || unit_text == "\u00b5s" || unit_text == "\u03bcs") {
      unit = kMicrosecond;
    } else if (unit_text == "ms") {
      unit = kMillisecond;
    } else if (unit_text == "s") {
      unit = kSecond;
    } else if (unit_text == "m") {
      unit = kMinute;
    } else if (unit_text == "h") {
      unit = kHour;
    } else {
      return Fail(Invalid("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig)));
    }

    if (whole > kMax / unit) return Fail(DurationError(orig));
    whole *= unit;
    if (fraction > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      whole += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (whole > kMax) return Fail(DurationError(orig));
    }
    total += whole;
    if (total > kMax) return Fail(DurationError(orig));
  }
  if (negative) return static_cast<Duration>(-total);  // two's complement: 2^63 becomes INT64_MIN
  // Positive durations stop at 2^63 - 1, the largest Duration.
  if (total > kMax - 1) return Fail(DurationError(orig));
  return static_cast<Duration>(total);
}

Status Config::set(std::string_view key, std::string_view value) {
  Duration* duration = nullptr;
  if (key == "url") {
    while (!value.empty() && value.back() == '/') value.remove_suffix(1);
    URL = std::string(value);
  } else if (key == "token") {
    Token = std::string(value);
  } else if (key == "state_dir") {
    StateDir = std::string(value);
  } else if (key == "web_roots") {
    // The list keys append, so each dash item or bracket item adds one entry.
    WebRoots.emplace_back(value);
  } else if (key == "web_root_exclude") {
    WebRootExclude.emplace_back(value);
  } else if (key == "web_root_max_files") {
    Result<int64_t> n = PositiveInteger(key, value);
    if (!n) return Fail(n.error());
    WebRootMaxFiles = *n;
  } else if (key == "spool_max_bytes") {
    Result<int64_t> n = PositiveInteger(key, value);
    if (!n) return Fail(n.error());
    SpoolMaxBytes = *n;
  } else if (key == "command_lines") {
    auto form = ParseCommandLineForm(value);
    if (!form) return Fail(form.error());
    CommandLines = *form;
  } else if (key == "sample_interval") {
    duration = &SampleInterval;
  } else if (key == "heartbeat_interval") {
    duration = &HeartbeatInterval;
  } else if (key == "rollup_interval") {
    duration = &RollupInterval;
  } else if (key == "event_min_gap") {
    duration = &EventGap;
  } else if (key == "setuid_interval") {
    duration = &SetuidInterval;
  } else if (key == "web_root_interval") {
    duration = &WebRootInterval;
  } else {
    return Fail(Invalid("unknown key " + Quote(key)));
  }
  if (duration != nullptr) {
    auto d = parseDuration(value);
    // The key name is wrapped around the parse error.
    if (!d) return Fail(d.error().Wrap(key));
    *duration = *d;
  }
  return {};
}

Status Config::parse(std::string_view text) {
  LineReader lines(text, kLineLimit);
  // A key with an empty value sets list_key. Each dash line below it is then set under that key,
  // until a line with both key and value clears it.
  std::string list_key;  // the key that dash items below belong to
  std::string_view raw;
  int number = 0;
  while (lines.Next(raw)) {
    number++;
    std::string_view line = TrimSpace(stripComment(raw));
    if (line.empty()) continue;

    // "-x" with no space is not a list item. It falls through to the key parse and fails for
    // having no colon.
    if (line == "-" || line.starts_with("- ")) {
      if (list_key.empty()) return Fail(LineError(number, "list item without a key"));
      // substr(1) drops the dash. The item is then trimmed and unquoted as a single value.
      if (auto done = set(list_key, Unquote(TrimSpace(line.substr(1)))); !done) {
        return Fail(done.error().Wrap("line " + std::to_string(number)));
      }
      continue;
    }

    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail(LineError(number, "expected `key: value`"));
    std::string_view key = TrimSpace(line.substr(0, colon));
    std::string_view value = TrimSpace(line.substr(colon + 1));

    if (value.empty()) {
      list_key = std::string(key);
      continue;
    }
    list_key.clear();
    Status done;
    // "[a, b]" is split on commas and each item is set under the key. Empty items are skipped, so
    // "[]" sets nothing.
    if (value.front() == '[' && value.back() == ']') {
      std::size_t start = value.find_first_not_of("[]");
      std::string_view inner;
      // All bracket characters at both ends are trimmed, so "[[a]]" gives the single item "a".
      if (start != std::string_view::npos) inner = value.substr(start, value.find_last_not_of("[]") + 1 - start);
      // The loop stops at the first item that fails, and that failure is returned with the line
      // number.
      while (done) {
        std::size_t comma = inner.find(',');
        std::string_view item = Unquote(TrimSpace(inner.substr(0, comma)));
        if (!item.empty()) done = set(key, item);
        if (comma == std::string_view::npos) break;
        inner.remove_prefix(comma + 1);
      }
    } else {
      done = set(key, Unquote(value));
    }
    if (!done) return Fail(done.error().Wrap("line " + std::to_string(number)));
  }
  // If Next stopped on an over-long line, it is reported here instead of the rest of the file
  // being silently dropped.
  if (lines.TooLong()) return Fail(Invalid("line too long"));
  return {};
}

Status Config::Validate() const {
  // The checks run in order and the first failure is returned.
  if (Token.empty()) return Fail(Invalid(kTokenMissing));
  for (char c : Token) {
    if (!IsTokenChar(c)) return Fail(Invalid(kTokenCharacters));
  }
  // The check is a substring match, so a token that merely contains the placeholder is also
  // rejected.
  if (Token.find(kExampleToken) != std::string::npos) return Fail(Invalid(kTokenPlaceholder));

  std::optional<UrlSyntax> url = ParseUrlSyntax(URL);
  if (!url || url->hostname.empty()) return Fail(Invalid("url " + Quote(URL) + " is not valid"));
  std::string scheme = AsciiLower(url->scheme);
  // The scheme comparison ignores case. Plain http is allowed only to a loopback host.
  if (scheme != "https" && !(scheme == "http" && IsLoopbackHost(*url))) {
    return Fail(Invalid("url must be https:// (got " + Quote(URL) + ")"));
  }

  if (SampleInterval < 5 * kSecond || SampleInterval > 10 * kMinute) return Fail(Invalid(kSampleBounds));
  // With a 60 s sample_interval, a 30 s heartbeat fails even though 30 s is inside its own range.
  if (HeartbeatInterval < 30 * kSecond || HeartbeatInterval > 10 * kMinute || HeartbeatInterval < SampleInterval) {
    return Fail(Invalid(kHeartbeatBounds));
  }
  if (RollupInterval < HeartbeatInterval || RollupInterval > kHour) return Fail(Invalid(kRollupBounds));
  if (EventGap < 10 * kSecond || EventGap > 10 * kMinute) return Fail(Invalid(kEventGapBounds));
  if (SetuidInterval < kMinute) return Fail(Invalid(kSetuidBounds));
  if (WebRootInterval < kMinute) return Fail(Invalid(kWebRootIntervalBounds));
  for (const std::string& root : WebRoots) {
    if (root.empty() || root.front() != '/')
      return Fail(Invalid("web_roots: " + Quote(root) + " is not an absolute path"));
  }
  return {};
}

Result<Config> ReadConfigFile(const std::string& path) {
  // Only defaults and parsing happen here. Validation is left to LoadConfig.
  Config cfg = DefaultConfig();
  cfg.path = path;
  // A named pipe or a device given as the path must not hang the start.
  auto content = ReadRegularFile(path, kConfigFileLimit);
  if (!content) return Fail(content.error());
  if (auto parsed = cfg.parse(*content); !parsed) return Fail(parsed.error().Wrap(path));
  return cfg;
}

Result<Config> LoadConfig(const std::string& path) {
  Result<Config> read = ReadConfigFile(path);
  if (!read) return read;
  Config cfg = std::move(*read);
  // The environment token overrides the file's token before Validate runs, so the file can leave
  // the token out.
  if (const char* token = std::getenv(kTokenEnv); token != nullptr && *token != '\0') cfg.Token = token;
  if (auto valid = cfg.Validate(); !valid) return Fail(valid.error());
  return cfg;
}

}  // namespace agent
