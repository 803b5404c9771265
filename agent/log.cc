#include "log.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "fs.h"
#include "text.h"

namespace agent {
namespace {

struct LineLevel {
  const char* pattern;  // fnmatch(3): "*" stands for any text
  LogLevel level;
};

// Every line the agent logs that is not information, by its text; the first
// pattern that matches decides. The start line, the skipped checks, the daily
// and the stop lines, a disk that answers again and reports moved from memory
// to the spool are information.
constexpr LineLevel kLevels[] = {
    // The service does not start.
    {"config: *", LogLevel::kError},
    {"signals: *", LogLevel::kError},
    {"ticker: *", LogLevel::kError},
    {"stop watch: *", LogLevel::kError},
    // A report that can never be sent.
    {"encode report: *", LogLevel::kError},
    // Delivery.
    {"report not delivered, *", LogLevel::kWarning},
    {"report dropped: *", LogLevel::kWarning},
    {"report held in memory only *", LogLevel::kWarning},
    {"spool over spool_max_bytes *", LogLevel::kWarning},
    {"* reports lost since start *", LogLevel::kWarning},
    // Storage.
    {"state directory * cannot be written *", LogLevel::kWarning},
    {"spool directory * cannot be written *", LogLevel::kWarning},
    {"spool entry *", LogLevel::kWarning},
    {"state file *", LogLevel::kWarning},
    // What held the sampling or a scan up.
    {"disk * did not answer within *", LogLevel::kWarning},
    {"sample took *", LogLevel::kWarning},
    {"* scan stuck for *", LogLevel::kWarning},
    {"setuid scan cut at its entry budget*", LogLevel::kWarning},
    // A file below an account's reach that the inventory does not read.
    {"* refused, not read: *", LogLevel::kWarning},
    // An inventory list cut at its cap.
    {"* cut at * entries*: * left out", LogLevel::kWarning},
    // A reload that did not happen.
    {"SIGHUP ignored: *", LogLevel::kWarning},
};

bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st;
  return stream != nullptr && fstat(STDERR_FILENO, &st) == 0 && IsJournalStream(stream, st.st_dev, st.st_ino);
}

}  // namespace

LogLevel LevelOf(std::string_view line) {
  const std::string text(line);
  for (const LineLevel& rule : kLevels) {
    if (fnmatch(rule.pattern, text.c_str(), 0) == 0) return rule.level;
  }
  return LogLevel::kInfo;
}

bool IsJournalStream(const char* journal_stream, dev_t device, ino_t inode) {
  uintmax_t dev = 0;
  uintmax_t ino = 0;
  char end = 0;
  if (std::sscanf(journal_stream, "%ju:%ju%c", &dev, &ino, &end) != 2) return false;
  return dev == static_cast<uintmax_t>(device) && ino == static_cast<uintmax_t>(inode);
}

std::string EscapeLogText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto hex = [&](char prefix, uint32_t value, int digits) {
    out += '\\';
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
  };
  while (!text.empty()) {
    char32_t rune = 0;
    const std::size_t length = DecodeRune(text, rune);
    if (length == 0) {
      hex('x', static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    switch (rune) {
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (rune < 0x20 || rune == 0x7F) {
          hex('x', rune, 2);
        } else if ((rune >= 0x80 && rune <= 0x9F) || rune == 0xAD || rune == 0x2028 || rune == 0x2029 ||
                   rune == 0xFEFF) {
          // C1 controls (0x9b opens an escape sequence as ESC [ does), and
          // what is invisible or breaks a line in a viewer.
          hex('u', rune, 4);
        } else {
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
  return out;
}

void LogLine(std::string_view message) {
  // Decided once: the stream does not change while the process runs.
  static const bool journal = StderrIsJournal();
  std::string line;
  if (journal) {
    line = "<" + std::to_string(static_cast<int>(LevelOf(message))) + ">";
  }
  line += EscapeLogText(message);
  line += '\n';
  WriteAll(STDERR_FILENO, line);
}

void LogOnce(std::string_view key, std::string_view message) {
  // Bounded, so that a flood of distinct keys cannot grow the agent.
  constexpr std::size_t kMaxKeys = 4096;
  static std::mutex mu;
  static std::set<std::string, std::less<>> logged;  // guarded by mu
  {
    std::lock_guard<std::mutex> lock(mu);
    if (logged.contains(key) || logged.size() >= kMaxKeys) return;
    logged.emplace(key);
  }
  LogLine(message);
}

}  // namespace agent
