/*
 * Writes, probes and reads the agent's files in the state directory. writeFileAtomic and
 * ProbeDirectory follow the same steps: create missing directories with 0700, write and sync a
 * ".tmp" file, then rename it into place. StorageWarnings runs the probe on the state directory
 * and on the spool, turning each failure into one warning line. ReadStateFile reads with a 64 MiB
 * cap.
 */
#include "state_files.h"

#include <unistd.h>

#include <cstdio>

#include "fs.h"
#include "log.h"
#include "spool.h"

namespace agent {
namespace {

constexpr mode_t kStateDirMode = 0700;
constexpr std::size_t kStateFileLimit = 64u << 20;

// Returns everything before the last slash: "a/b/c" gives "a/b", "/c" gives "/", and a bare name
// gives ".".
std::string ParentDir(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  if (Status made = MkdirAll(ParentDir(path), kStateDirMode); !made) return made;
  const std::string tmp = path + ".tmp";
  if (Status written = WriteFileSynced(tmp, data, mode); !written) {
    (void)Remove(tmp);
    return written;
  }
  // The rename replaces path in one step, so a crash leaves either the old or the new content.
  return Rename(tmp, path);
}

Status ProbeDirectory(const std::string& dir) {
  if (Status made = MkdirAll(dir, kStateDirMode); !made) return made;
  // Names that no reader of the directory takes for its own files.
  const std::string base = JoinPath(dir, ".probe-" + std::to_string(getpid()));
  const std::string written = base + ".tmp";
  if (Status ok = WriteFileSynced(written, "probe\n", 0600); !ok) {
    (void)Remove(written);
    return ok;
  }
  if (Status ok = Rename(written, base); !ok) {
    (void)Remove(written);
    return ok;
  }
  // A successful probe ends with its file removed, so it leaves nothing behind.
  return Remove(base);
}

std::vector<std::string> StorageWarnings(const Config& cfg) {
  std::vector<std::string> lines;
  if (Status ok = ProbeDirectory(cfg.StateDir); !ok) {
    lines.push_back("state directory " + cfg.StateDir + " cannot be written (" + ok.error().text() +
                    "): the inventory and web-root state will not be saved, so every restart will look like a "
                    "new installation to the server");
  }
  const std::string spool = SpoolDir(cfg);
  if (Status ok = ProbeDirectory(spool); !ok) {
    lines.push_back("spool directory " + spool + " cannot be written (" + ok.error().text() +
                    "): reports will be held in memory only and lost at a stop");
  }
  return lines;
}

std::optional<std::string> ReadStateFile(const std::string& path) {
  Result<std::string> content = ReadRegularFile(path, kStateFileLimit);
  if (content) return std::move(*content);
  if (Is(content.error(), ErrorKind::kNotRegular)) {
    const bool removed = std::remove(path.c_str()) == 0;
    LogLine("state file " + path + " is not a regular file: " + (removed ? "removed" : "could not be removed"));
  } else if (Is(content.error(), ErrorKind::kTooLarge)) {
    LogLine("state file " + path + " is larger than 64 MiB: ignored");
  }
  // A missing file, and any failure other than the two above, yields nothing without a log line.
  return std::nullopt;
}

}  // namespace agent
