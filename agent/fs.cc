#include "fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace agent {
namespace {

Error PathError(std::string_view op, const std::string& path) {
  std::string context(op);
  context += " ";
  context += path;
  return ErrnoError(errno, context);
}

// The kernel fills each read of a line table with whole lines until the next
// one would not fit in its page of at least 4096 bytes. A read that came back
// with room for the longest line to spare in such a page was therefore the
// last, as is any short read of a regular file.
constexpr std::size_t kTablePage = 4096;
constexpr std::size_t kLongestTableLine = 512;  // the socket tables' lines stay under 200 bytes
constexpr std::size_t kLastTableRead = kTablePage - kLongestTableLine;

// Reads from fd until its end or until more than max_bytes arrived; with
// end_below set, a read shorter than it counts as the end.
Result<std::string> ReadAll(int fd, const std::string& path, std::size_t max_bytes, bool fail_when_larger,
                            std::size_t end_below = 0) {
  std::string data;
  char buf[16384];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path));
    }
    if (n == 0) return data;
    std::size_t room = max_bytes - data.size();
    if (static_cast<std::size_t>(n) > room) {
      if (fail_when_larger) return Fail(Error(ErrorKind::kTooLarge, "read " + path + ": file too large"));
      data.append(buf, room);
      return data;
    }
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() == max_bytes && !fail_when_larger) return data;
    if (static_cast<std::size_t>(n) < end_below) return data;
  }
}

Error NotRegular(const std::string& path) {
  return Error(ErrorKind::kNotRegular, "open " + path + ": not a regular file");
}

// Opens a regular file for reading without blocking, whatever the path names:
// a named pipe opens at once instead of waiting for a writer, and is refused.
// The type is checked before the open as well, so that no device is opened.
Result<int> OpenRegular(const std::string& path, Links links, struct stat* st) {
  const int found = links == Links::kFollow ? stat(path.c_str(), st) : lstat(path.c_str(), st);
  if (found != 0) return Fail(PathError("open", path));
  if (!S_ISREG(st->st_mode)) return Fail(NotRegular(path));
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
  const int fd = open(path.c_str(), flags);
  if (fd < 0) return Fail(errno == ELOOP ? NotRegular(path) : PathError("open", path));
  // The name may have been replaced between the two looks.
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    close(fd);
    return Fail(NotRegular(path));
  }
  return fd;
}

}  // namespace

FileInfo FileInfoOf(const struct stat& st) {
  FileInfo info;
  info.mode = st.st_mode;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.size = st.st_size;
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.nlink = st.st_nlink;
  return info;
}

FileType FileTypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

FileType FileTypeOfDirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return FileType::kRegular;
    case DT_DIR: return FileType::kDirectory;
    case DT_LNK: return FileType::kSymlink;
    default: return FileType::kOther;
  }
}

bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(mode); }

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string_view BaseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path));
  return ReadAll(fd.get(), path, max_bytes, true);
}

Result<std::string> ReadKernelTable(const std::string& path, std::size_t max_bytes) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path));
  return ReadAll(fd.get(), path, max_bytes, true, kLastTableRead);
}

Result<std::string> readSmall(const std::string& path, std::size_t max_bytes) {
  struct stat st {};
  Result<int> opened = OpenRegular(path, Links::kFollow, &st);
  if (!opened) return Fail(opened.error());
  UniqueFd fd(*opened);
  return ReadAll(fd.get(), path, max_bytes, false);
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes, Links links) {
  struct stat st {};
  Result<int> opened = OpenRegular(path, links, &st);
  if (!opened) return Fail(opened.error());
  UniqueFd fd(*opened);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return Fail(Error(ErrorKind::kTooLarge, "read " + path + ": file too large"));
  }
  return ReadAll(fd.get(), path, max_bytes, true);
}

namespace {

// The entries of an open directory stream, which it closes.
Result<std::vector<DirEntry>> listStream(DIR* dir, const std::string& path) {
  std::vector<DirEntry> entries;
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    FileType type = FileTypeOfDirent(entry->d_type);
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems do not report types in the directory itself.
      struct stat st {};
      if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = FileTypeOfMode(st.st_mode);
    }
    entries.push_back(DirEntry{std::string(name), type});
    errno = 0;
  }
  int read_errno = errno;
  closedir(dir);
  if (read_errno != 0) return Fail(ErrnoError(read_errno, "read " + path));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return Fail(PathError("open", path));
  return listStream(dir, path);
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path));
  return FileInfoOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path));
  return FileInfoOf(st);
}

namespace {

Error SymlinkError(const std::string& path) { return Error(ErrorKind::kSymlink, "open " + path + ": a symbolic link"); }

// The error of an openat with O_NOFOLLOW that failed with err. A link as the
// last component gives ELOOP, or ENOTDIR where a directory was asked for;
// only lstat of the name tells such a link from a plain file there.
Error OpenAtError(int err, int at, const char* name, const std::string& path) {
  if (err == ELOOP || err == ENOTDIR) {
    struct stat st {};
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return SymlinkError(path);
  }
  return ErrnoError(err, "open " + path);
}

Result<HeldFile> Held(int fd, std::string path) {
  HeldFile held{UniqueFd(fd), {}, std::move(path)};
  struct stat st {};
  if (fstat(held.fd.get(), &st) != 0) return Fail(PathError("stat", held.path));
  held.info = FileInfoOf(st);
  return held;
}

// The regular file name in the directory at: its type is looked at before
// the open, so that no pipe or device is opened, and again on the descriptor.
Result<HeldFile> OpenRegularAt(int at, const char* name, std::string path) {
  struct stat st {};
  if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(PathError("open", path));
  if (S_ISLNK(st.st_mode)) return Fail(SymlinkError(path));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path));
  const int fd = openat(at, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return Fail(OpenAtError(errno, at, name, path));
  Result<HeldFile> held = Held(fd, std::move(path));
  if (held && !held->info.IsRegular()) return Fail(NotRegular(held->path));
  return held;
}

}  // namespace

Result<HeldFile> OpenTrustedDir(const std::string& path, DirUse use) {
  const int flags = (use == DirUse::kList ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC;
  const int fd = open(path.c_str(), flags);
  if (fd < 0) return Fail(PathError("open", path));
  return Held(fd, path);
}

Result<HeldFile> OpenBelow(const HeldFile& dir, std::string_view relative, OpenAs as) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= relative.size();) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string_view part = relative.substr(start, slash - start);
    if (part == "..") return Fail(Invalid("open " + JoinPath(dir.path, relative) + ": \"..\" below a held directory"));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  if (parts.empty()) return Fail(Invalid("open " + dir.path + ": no name below it"));

  HeldFile current;
  int at = dir.fd.get();
  std::string path = dir.path;
  for (std::size_t i = 0; i < parts.size(); i++) {
    path = JoinPath(path, parts[i]);
    const char* name = parts[i].c_str();
    if (i + 1 == parts.size() && as == OpenAs::kRegularFile) return OpenRegularAt(at, name, std::move(path));
    const int fd = openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(OpenAtError(errno, at, name, path));
    Result<HeldFile> next = Held(fd, path);
    if (!next) return Fail(next.error());
    current = std::move(*next);
    at = current.fd.get();
  }
  return current;
}

Result<std::string> ReadHeld(const HeldFile& file, std::size_t max_bytes) {
  return ReadAll(file.fd.get(), file.path, max_bytes, false);
}

Result<std::vector<DirEntry>> ListHeldDir(const HeldFile& dir) {
  // The stream takes a descriptor of its own: the held one stays for openat.
  const int fd = fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(PathError("open", dir.path));
  DIR* stream = fdopendir(fd);
  if (stream == nullptr) {
    Error err = PathError("open", dir.path);
    close(fd);
    return Fail(err);
  }
  // The copy shares its position with the held descriptor, which an earlier
  // listing left at the end.
  rewinddir(stream);
  return listStream(stream, dir.path);
}

Result<std::string> ReadLink(const std::string& path) {
  std::string target(256, '\0');
  while (true) {
    ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Fail(PathError("readlink", path));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= PATH_MAX) return Fail(Error(ErrorKind::kOther, "readlink " + path + ": target too long"));
    target.resize(target.size() * 2);
  }
}

Result<std::string> RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Fail(PathError("realpath", path));
  std::string out = resolved;
  free(resolved);
  return out;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    errno = ENOTDIR;
    return Fail(PathError("mkdir", path));
  }
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(path.substr(0, slash), mode); !parent) return parent;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(PathError("mkdir", path));
  return {};
}

namespace {

Status WriteWhole(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(PathError("open", path));
  while (!data.empty()) {
    ssize_t n = write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (sync && fsync(fd.get()) != 0) return Fail(PathError("sync", path));
  // Delayed write errors (a full disk on some file systems) show up at close.
  if (fd.Close() != 0) return Fail(PathError("close", path));
  return {};
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return WriteWhole(path, data, mode, false);
}

Status WriteFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  return WriteWhole(path, data, mode, true);
}

Status Rename(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return Fail(ErrnoError(errno, "rename " + from + " " + to));
  return {};
}

Status Remove(const std::string& path) {
  if (unlink(path.c_str()) != 0) return Fail(PathError("remove", path));
  return {};
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace agent
