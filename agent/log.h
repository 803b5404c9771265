// The process-wide logger: each message is one line on standard error,
// written with a single write so that lines from several threads never mix.
// When standard error is the journal's stream, each line starts with its
// kernel-style level, so that `journalctl -p` can filter; otherwise lines are
// written as they are.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace agent {

enum class LogLevel { kError = 3, kWarning = 4, kInfo = 6 };

// The level of a line the agent logs, from the table in log.cc.
LogLevel LevelOf(std::string_view line);

// Whether JOURNAL_STREAM (its "device:inode") names the file with this device
// and inode number.
bool IsJournalStream(const char* journal_stream, dev_t device, ino_t inode);

void LogLine(std::string_view message);

// LogLine, unless a line with the same key was logged before by this process:
// for what a reader meets at every refresh (a refused file, a cut list) and
// must name once, not once a minute. Keys are kept for the life of the
// process, at most a few thousand; past that nothing more is logged this way.
void LogOnce(std::string_view key, std::string_view message);

}  // namespace agent
