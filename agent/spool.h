// The spool: one file per report not yet delivered, named after the time it was
// enqueued, so that reports survive a restart and are sent oldest first.
// Nothing found there may hang or bloat the agent: entries that are not regular
// files, files far larger than any report, and names past keeping are removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "config.h"
#include "error.h"

namespace agent {

inline constexpr Duration kSpoolMaxAge = kHour;          // older reports are dropped
inline constexpr Duration kSpoolMaxAhead = 24 * kHour;   // a name further ahead is taken as expired
inline constexpr std::size_t kSpoolMaxFile = 16u << 20;  // far above any report the agent writes
inline constexpr char kSpoolSuffix[] = ".json.gz";

// The state directory's "spool".
std::string SpoolDir(const Config& cfg);

// One queued report.
struct Spooled {
  int64_t at = 0;    // enqueue time (or the spool file's name), ns since the Unix epoch
  std::string body;  // the encoded report
  std::string file;  // its spool file; empty when it is held in memory only
};

// Whether a report enqueued at `at` is past keeping at `now` (both ns since the
// epoch): more than an hour old, or more than a day ahead of the clock.
bool Expired(int64_t at, int64_t now);

// Writes body to dir as "<at>.json.gz", created with mode 0600 and synced to
// the disk under a temporary name first, so that a crash leaves no half
// report. When the name is taken, *at moves on by a nanosecond if move_on is
// set and the write fails otherwise. Returns the path.
Result<std::string> WriteSpoolFile(const std::string& dir, int64_t* at, std::string_view body, bool move_on);

struct SpoolContent {
  std::vector<Spooled> reports;  // oldest first
  int64_t expired = 0;           // entries removed for their age or a name far ahead
};

// Reads the spool directory at start. Entries whose names are no time are
// removed silently, expired ones are removed and counted; other kinds of file,
// links and files over 16 MiB are removed with a log line; a file that can't
// be read is left in place with a log line. A directory that can't be listed
// gives nothing.
SpoolContent ReadSpool(const std::string& dir, int64_t now);

}  // namespace agent
