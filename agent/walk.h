// A depth-first walk of a directory tree that never follows a symbolic link.
// Entry types come from the directory listing, so a caller that only needs
// some files makes a status call for those alone.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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

// Status of a visited entry without following links.
Result<FileInfo> LstatAt(const WalkEntry& entry);

}  // namespace agent
