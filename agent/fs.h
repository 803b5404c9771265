// File-system calls used by every reader, with failures as Error values whose
// kind tells "missing" from "permission denied". Paths are plain strings so
// that roots such as "/proc" can be fixture trees in tests.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace agent {

// Closes a descriptor when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  // Closes now, for callers that must see the result (delayed write errors).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// "/proc" + "stat" -> "/proc/stat"; a leading "/" of the second part is not doubled.
std::string JoinPath(std::string_view dir, std::string_view name);

// The last element of a path, ignoring trailing slashes: "/usr/bin/x/" -> "x".
std::string_view BaseName(std::string_view path);

// The whole file, read until its end (so /proc files work); fails when it holds
// more than max_bytes, so that a device or an endless file cannot exhaust memory.
Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes = 64u << 20);

// The whole of a table the kernel writes line by line, such as /proc/net/tcp,
// as ReadFile reads it but without the final empty read wherever the last read
// shows the end already: for the socket tables that read walks the kernel's
// whole connection hash once more only to find nothing.
Result<std::string> ReadKernelTable(const std::string& path, std::size_t max_bytes = 64u << 20);

// At most max_bytes of a regular file. Opens without blocking and refuses any
// other kind of file, so a named pipe or a device planted by a user cannot hang
// the reader; that refusal is of kind kNotRegular.
Result<std::string> readSmall(const std::string& path, std::size_t max_bytes);

// Whether a reader takes a symbolic link for the file it points to.
enum class Links { kFollow, kRefuse };

// The whole of a regular file, for the files the agent opens by name. Opens
// without blocking and refuses any other kind of file (with Links::kRefuse a
// symbolic link too) with kind kNotRegular before reading a byte; a file larger
// than max_bytes fails with kind kTooLarge without being read whole.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes, Links links = Links::kFollow);

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct DirEntry {
  std::string name;
  FileType type = FileType::kOther;  // as the directory reports it, links not followed
};

// The entries of a directory without "." and "..", sorted by name in byte order.
Result<std::vector<DirEntry>> ListDir(const std::string& path);

struct FileInfo {
  mode_t mode = 0;  // type and permission bits, as st_mode
  uid_t uid = 0;
  gid_t gid = 0;
  int64_t size = 0;      // bytes
  int64_t mtime_ns = 0;  // modification time since the Unix epoch
  dev_t dev = 0;
  ino_t ino = 0;
  nlink_t nlink = 0;  // hard links to the file

  bool IsRegular() const;
  bool IsDir() const;
  bool IsSymlink() const;
};

// The converters of the raw system results, for code that lists or stats
// relative to a directory descriptor itself.
FileInfo FileInfoOf(const struct stat& st);
FileType FileTypeOfMode(mode_t mode);
FileType FileTypeOfDirent(unsigned char d_type);  // a d_type value of getdents

Result<FileInfo> Stat(const std::string& path);   // follows links
Result<FileInfo> Lstat(const std::string& path);  // describes a link itself

// --- Reading below a directory that another account controls ---
//
// A home directory is the administrator's choice, but what lies below it is
// its account's: a symbolic link or a hard link there could make a root
// reader take a file of root's for the account's own. Below such a base every
// component is opened relative to its parent's descriptor with O_NOFOLLOW, so
// a link anywhere below the base is refused instead of followed, and what the
// caller checks (owner, mode, links) is fstat of the very descriptor it then
// reads: no name is looked up twice.

// An open directory or file and fstat of its descriptor when it was opened.
struct HeldFile {
  UniqueFd fd{-1};
  FileInfo info;
  std::string path;  // for error texts
};

// How a directory is held: for lookups below it only (which, as opening by
// name, needs nothing but search permission), or for listing it as well.
enum class DirUse { kLookup, kList };

// The directory at path, links followed: the trusted place a caller names.
Result<HeldFile> OpenTrustedDir(const std::string& path, DirUse use = DirUse::kLookup);

enum class OpenAs { kDirectory, kRegularFile };

// relative ("a/b/file") below dir, each component opened from its parent's
// descriptor without following a link: a symbolic link as any component fails
// with kind kSymlink, "." is skipped and ".." is invalid. All components but
// the last must be directories; the last is held as `as` says: a directory
// for lookups, or a regular file open for reading, without blocking. Any
// other type there fails with kind kNotRegular before it is opened, so that
// no pipe or device is ever opened.
Result<HeldFile> OpenBelow(const HeldFile& dir, std::string_view relative, OpenAs as);

// At most max_bytes of a file that OpenBelow opened, from its descriptor.
Result<std::string> ReadHeld(const HeldFile& file, std::size_t max_bytes);

// The entries of a directory held with DirUse::kList, as ListDir gives them.
Result<std::vector<DirEntry>> ListHeldDir(const HeldFile& dir);

Result<std::string> ReadLink(const std::string& path);
Result<std::string> RealPath(const std::string& path);  // every link resolved

// Creates the directory and missing parents with the given mode (before umask).
Status MkdirAll(const std::string& path, mode_t mode);
// Creates or replaces the file's content; a new file gets the given mode.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
// WriteFile, then waits until the content is on the disk, so that a full or
// failing disk shows here rather than after a crash.
Status WriteFileSynced(const std::string& path, std::string_view data, mode_t mode);
Status Rename(const std::string& from, const std::string& to);
Status Remove(const std::string& path);

// Writes all of text to an open descriptor, retrying after interruptions;
// gives up silently when the descriptor is broken (nowhere left to report it).
void WriteAll(int fd, std::string_view text);

}  // namespace agent
