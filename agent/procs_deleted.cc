// The deleted-executable tests. The in-place replacement test looks only at
// metadata, one path element at a time below the host root, and never follows
// a link: whoever owns the process may own the directories too, and a link
// planted there must not make some other file stand in for the replacement.
#include "procs_deleted.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <span>
#include <string>

#include "fs.h"

namespace agent {

namespace {

constexpr std::array<std::string_view, 9> managedPrefixes = {"/usr/",  "/bin/", "/sbin/", "/lib/",           "/lib64/",
                                                             "/snap/", "/opt/", "/nix/",  "/var/lib/docker/"};

bool hasAnyPrefix(std::string_view text, std::span<const std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// O_PATH opens a name without reading it and without needing read permission;
// O_NOFOLLOW makes a link anywhere along the way fail instead of resolving.
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The status of the last element of path, reached from the directory dirfd
// through real directories only. path is absolute and canonical, as the
// kernel writes exe links; anything else (a relative path, "." or "..", which
// could climb out of the host root, an empty element, a NUL) is refused.
bool statBelow(int dirfd, std::string_view path, struct stat& st) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  path.remove_prefix(1);
  std::optional<UniqueFd> held;  // the directory reached so far
  while (true) {
    std::size_t slash = path.find('/');
    std::string name(path.substr(0, slash));
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    int next = openat(dirfd, name.c_str(), kStepFlags);
    if (next < 0) return false;
    held.emplace(next);  // closes the previous one, which is no longer needed
    dirfd = next;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

bool InTemporaryDirectory(std::string_view path) { return hasAnyPrefix(path, tmpPrefixes); }

std::string_view WithoutDeletedSuffix(std::string_view exe) {
  if (exe.ends_with(kDeletedSuffix)) exe.remove_suffix(kDeletedSuffix.size());
  return exe;
}

bool SuspiciousDeleted(std::string_view exe) {
  if (!exe.ends_with(kDeletedSuffix)) return false;
  std::string_view path = WithoutDeletedSuffix(exe);
  if (path.starts_with("/memfd:")) return true;  // code running from an anonymous memory file
  return !hasAnyPrefix(path, managedPrefixes);
}

bool ReplacedInPlace(const std::string& host, std::string_view path, uid_t uid, int64_t startedUnix) {
  // A temporary directory or a memory file is never a deploy.
  if (path.starts_with("/memfd:") || InTemporaryDirectory(path)) return false;
  // The root itself may be a link (a bind mount point, a configured path).
  UniqueFd root(open(host.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return false;
  struct stat st {};
  if (!statBelow(root.get(), path, st)) return false;
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0 || st.st_uid != uid) return false;
  // tv_sec is the whole second the modification fell in, so a copy made in
  // the second the process started counts as after it.
  return static_cast<int64_t>(st.st_mtim.tv_sec) >= startedUnix;
}

}  // namespace agent
