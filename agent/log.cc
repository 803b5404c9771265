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

std::string EscapeLogText(std::string_view text) { return Escape(text); }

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
