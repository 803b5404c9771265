// The process-wide logger: each message is one line on standard error,
// written with a single write so that lines from several threads never mix.
// When standard error is the journal's stream, each line starts with its
// kernel-style level, so that `journalctl -p` can filter; otherwise lines are
// written as they are.
//
// A message holds text from outside the agent too: paths, names, URLs,
// environment variables, server answers, system error texts. So that such
// text can neither break a line in two (and forge a line of its own, at any
// level) nor carry escape sequences to a terminal, every message is written
// through EscapeLogText; the agent's own words are plain printable text and
// come out unchanged.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace agent {

enum class LogLevel { kError = 3, kWarning = 4, kInfo = 6 };

// The level of a line the agent logs, from the table in log.cc.
LogLevel LevelOf(std::string_view line);

// Whether JOURNAL_STREAM (its "device:inode") names the file with this device
// and inode number.
bool IsJournalStream(const char* journal_stream, dev_t device, ino_t inode);

// The message with everything that could end a line, move the cursor or
// hide escaped: a backslash as "\\"; \a \b \t \n \v \f \r; other control
// bytes (below 0x20, 0x7f) and each byte of invalid UTF-8 as "\xNN"; the C1
// controls U+0080 to U+009F, U+00AD, U+2028, U+2029 and U+FEFF as "\uNNNN"
// (hex digits in lower case). Valid printable UTF-8 is left as it is.
std::string EscapeLogText(std::string_view text);

// Writes the message, escaped, as one line. Its level is decided on the
// message as given, whose opening words are always the agent's own.
void LogLine(std::string_view message);

// LogLine, unless a line with the same key was logged before by this process:
// for what a reader meets at every refresh (a refused file, a cut list) and
// must name once, not once a minute. Keys are kept for the life of the
// process, at most a few thousand; past that nothing more is logged this way.
void LogOnce(std::string_view key, std::string_view message);

}  // namespace agent
