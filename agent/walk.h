// A depth-first walk of a directory tree that never follows a symbolic link.
// Entry types come from the directory listing, so a caller that only needs
// some files makes a status call for those alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.h"
#include "error.h"
#include "fs.h"

namespace agent {

struct WalkEntry {
  const std::string& path;  // the root joined with the names below it
  std::string_view name;    // base name; the root's own path for the root
  FileType type;            // as listed (links not followed); the root is described by lstat
  int depth;                // 0 for the root, 1 for its entries, ...
  int dirfd;                // the directory holding the entry (for LstatAt), or -1 for the root
  const Error* error;       // set when the entry could not be described or, for a directory, read
};

enum class WalkStep {
  kContinue,  // go on; descend into the entry when it is a directory
  kSkip,      // do not descend into this directory
  kStop,      // end the whole walk now
};

// Visits the root first, then each directory's entries in ascending byte order
// of their names, depth first. A directory is visited before it is read; when
// reading it fails it is visited once more with error set and not descended
// into. A root that cannot be described is visited once with error set; a root
// that is a symbolic link is visited as such and not entered. Returns false
// when visit ended the walk with kStop.
bool Walk(const std::string& root, const std::function<WalkStep(const WalkEntry&)>& visit);

// Walk with the listings on its stack held within about listing_bytes
// together instead of Walk's few hundred KiB, so that tests can make a
// directory much larger than its listing without making it large.
bool WalkWithin(std::size_t listing_bytes, const std::string& root,
                const std::function<WalkStep(const WalkEntry&)>& visit);

// Status of a visited entry without following links.
Result<FileInfo> LstatAt(const WalkEntry& entry);

// What a scan's walk shares with the thread that watches it: where the walk
// is and when it last moved, so that a walk held in one call by a hung file
// system can be abandoned, and who ends the scan, the walk by finishing or
// the watcher by abandoning it. It also keeps the walk out of the mounts of
// network and userspace file systems below its roots.
class WalkWatch {
 public:
  WalkWatch();

  // Mount points not to enter, sorted; set before the walk, by its thread.
  void SetSkipMounts(std::vector<std::string> points) { skipMounts_ = std::move(points); }

  // Records that a walk of root begins: its first call, the root's own
  // status, may be the one that hangs.
  void Begin(const std::string& root);
  // Records that the walk reached the entry; false for a directory below the
  // root that is one of the mounts to skip.
  bool Visit(const WalkEntry& entry);

  // Nanoseconds since the walk last moved, at the monotonic time now.
  int64_t Idle(int64_t now_mono) const;
  // The directory the walk last entered.
  std::string Where() const;

  // The walk is done: true when its result may be published, false when the
  // watcher abandoned it first.
  bool Finish();
  // The watcher gives up on the walk: true when it did so before the walk finished.
  bool Abandon();

 private:
  std::vector<std::string> skipMounts_;  // written before the walk, by its thread
  enum class State { kRunning, kFinished, kAbandoned };
  bool settle(State to);

  std::atomic<int64_t> lastMono_;
  std::atomic<State> state_{State::kRunning};
  mutable std::mutex mu_;
  std::string where_;  // guarded by mu_
};

}  // namespace agent
