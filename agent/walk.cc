// The walk keeps its own stack of directory listings instead of recursing, so
// a tree nested thousands of levels deep cannot overflow the C++ stack. Each
// directory is read with getdents64 into one reused buffer and its entries
// are visited in sorted order; the listing stores the names packed in one
// string, so an entry costs no allocation of its own. A directory of more
// than kWindow entries (a flooded /tmp) is listed a window at a time: each
// window is the kWindow smallest names above the last one visited, found by
// reading the directory again from its start, so a listing never holds more
// than a window whatever the directory's size.
#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace agent {
namespace {

// Directories up to this many levels keep their descriptor while their
// subtree is walked; a deeper one closes it before descending and gets it back
// through the child's "..", so a walk holds a bounded number of descriptors.
constexpr std::size_t kHeldDirs = 32;
constexpr std::size_t kDentsBuffer = 64 * 1024;
// Entries a listing holds at most: about half a MiB of names and items. A
// directory larger than this is read once more per window.
constexpr std::size_t kWindow = 16384;
constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;


struct Item {
  uint32_t off;  // into Frame::names; each name is followed by a NUL for the *at calls
  uint32_t len;
  unsigned char d_type;
};

// One directory on the walk's stack.
struct Frame {
  int fd = -1;             // -1 while a deeper directory is walked (beyond kHeldDirs) or when lost
  std::size_t prefix = 0;  // length of the directory's path with its trailing "/"
  dev_t dev = 0;           // identity checked when the descriptor is taken back through ".."
  ino_t ino = 0;
  std::string names;
  std::vector<Item> items;
  std::size_t next = 0;
  bool more = false;   // the directory holds names above the window: read it again after
  std::string after;   // the last name of the window, when more

  std::string_view name(const Item& item) const { return {names.data() + item.off, item.len}; }
};

void sortItems(Frame& frame) {
  const char* base = frame.names.data();
  std::sort(frame.items.begin(), frame.items.end(), [base](const Item& a, const Item& b) {
    return std::string_view(base + a.off, a.len) < std::string_view(base + b.off, b.len);
  });
}

// Keeps the kWindow smallest names of the listing, repacked, and tells the
// frame that more follow.
void keepWindow(Frame& frame) {
  sortItems(frame);
  std::string names;
  names.reserve(frame.names.size());
  for (std::size_t i = 0; i < kWindow; i++) {
    Item& item = frame.items[i];
    const uint32_t off = static_cast<uint32_t>(names.size());
    names.append(frame.names, item.off, item.len + 1);
    item.off = off;
  }
  frame.items.resize(kWindow);
  frame.names = std::move(names);
  frame.more = true;
}

// Reads the directory's names above `after` (all of them when first) into
// frame, keeping the smallest kWindow; returns 0 or the errno of the failure.
int readDir(int fd, Frame& frame, char* buf, bool first) {
  frame.names.clear();
  frame.items.clear();
  frame.next = 0;
  const std::string after = first ? std::string() : std::move(frame.after);
  frame.more = false;
  frame.after.clear();
  if (!first && lseek(fd, 0, SEEK_SET) != 0) return errno;
  // Names from this one on cannot be in the window once it is full.
  std::string bound;
  while (true) {
    ssize_t n = getdents64(fd, buf, kDentsBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    for (ssize_t pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + pos);
      pos += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      std::size_t len = std::strlen(name);
      std::string_view view(name, len);
      if (!first && view <= after) continue;
      if (frame.more && view >= bound) continue;
      if (frame.names.size() + len + 1 > UINT32_MAX) return EOVERFLOW;
      frame.items.push_back(Item{static_cast<uint32_t>(frame.names.size()), static_cast<uint32_t>(len), d->d_type});
      frame.names.append(name, len + 1);
      // Twice the window before trimming, so that trimming is rare.
      if (frame.items.size() == 2 * kWindow) {
        keepWindow(frame);
        bound = std::string(frame.name(frame.items.back()));
      }
    }
  }
  if (frame.items.size() > kWindow) keepWindow(frame);
  if (!frame.more) {
    sortItems(frame);
  } else {
    // The next window begins above the last name of this one.
    frame.after = std::string(frame.name(frame.items.back()));
  }
  return 0;
}

// Closes every descriptor still held when the walk ends, however it ends.
struct Stack {
  std::vector<Frame> frames;  // kept beyond `depth` so that their buffers are reused
  std::size_t depth = 0;

  ~Stack() {
    for (Frame& f : frames) {
      if (f.fd >= 0) close(f.fd);
    }
  }
  Frame& push() {
    if (frames.size() == depth) frames.emplace_back();
    return frames[depth++];
  }
};

}  // namespace

bool Walk(const std::string& root, const std::function<WalkStep(const WalkEntry&)>& visit) {
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) {
    Error err = ErrnoError(errno, "lstat " + root);
    return visit(WalkEntry{root, root, FileType::kOther, 0, -1, &err}) != WalkStep::kStop;
  }
  FileType root_type = FileTypeOfMode(st.st_mode);
  WalkStep step = visit(WalkEntry{root, root, root_type, 0, -1, nullptr});
  if (step == WalkStep::kStop) return false;
  if (root_type != FileType::kDirectory || step == WalkStep::kSkip) return true;

  auto buf = std::make_unique<char[]>(kDentsBuffer);
  Stack stack;
  {
    int fd = open(root.c_str(), kOpenDirFlags);
    int failure = fd < 0 ? errno : 0;
    Frame& top = stack.push();
    top.fd = fd;
    if (failure == 0) failure = readDir(fd, top, buf.get(), true);
    if (failure != 0) {
      Error err = ErrnoError(failure, (fd < 0 ? "open " : "read ") + root);
      return visit(WalkEntry{root, root, FileType::kDirectory, 0, -1, &err}) != WalkStep::kStop;
    }
  }

  std::string path = root;
  if (path.empty() || path.back() != '/') path += '/';
  stack.frames[0].prefix = path.size();

  while (stack.depth > 0) {
    std::size_t level = stack.depth - 1;
    Frame* f = &stack.frames[level];
    if (f->next == f->items.size() && f->more && f->fd >= 0) {
      if (int failure = readDir(f->fd, *f, buf.get(), false); failure != 0) {
        // Told like a directory that cannot be read; what was visited of it stays visited.
        f->items.clear();
        f->more = false;
        path.resize(f->prefix);
        std::string dir = path.size() > 1 ? path.substr(0, path.size() - 1) : path;
        Error err = ErrnoError(failure, "read " + dir);
        if (visit(WalkEntry{dir, BaseName(dir), FileType::kDirectory, static_cast<int>(level), -1, &err}) ==
            WalkStep::kStop) {
          return false;
        }
      }
      continue;
    }
    if (f->next == f->items.size()) {
      if (level > 0) {
        Frame& parent = stack.frames[level - 1];
        if (parent.fd < 0) {
          // Taken back through "..", which must still be the directory that was
          // left: a tree moved meanwhile ends the walk of that parent instead.
          if (f->fd >= 0) parent.fd = openat(f->fd, "..", kOpenDirFlags);
          struct stat back {};
          if (parent.fd >= 0 && (fstat(parent.fd, &back) != 0 || back.st_dev != parent.dev || back.st_ino != parent.ino)) {
            close(parent.fd);
            parent.fd = -1;
          }
          if (parent.fd < 0) parent.next = parent.items.size();
        }
      }
      if (f->fd >= 0) close(f->fd);
      f->fd = -1;
      stack.depth--;
      continue;
    }

    const Item item = f->items[f->next++];
    std::string_view name = f->name(item);
    const char* cname = f->names.data() + item.off;
    path.resize(f->prefix);
    path.append(name);
    int depth = static_cast<int>(level) + 1;

    FileType type = FileTypeOfDirent(item.d_type);
    if (item.d_type == DT_UNKNOWN) {
      // Some file systems do not report types in the listing.
      struct stat est {};
      if (fstatat(f->fd, cname, &est, AT_SYMLINK_NOFOLLOW) != 0) {
        Error err = ErrnoError(errno, "lstat " + path);
        if (visit(WalkEntry{path, name, FileType::kOther, depth, f->fd, &err}) == WalkStep::kStop) return false;
        continue;
      }
      type = FileTypeOfMode(est.st_mode);
    }

    step = visit(WalkEntry{path, name, type, depth, f->fd, nullptr});
    if (step == WalkStep::kStop) return false;
    if (type != FileType::kDirectory || step == WalkStep::kSkip) continue;

    int fd = openat(f->fd, cname, kOpenDirFlags);
    int failure = fd < 0 ? errno : 0;
    int parent_fd = f->fd;
    Frame& child = stack.push();
    f = &stack.frames[level];  // push may have moved the frames
    child.fd = fd;
    if (failure == 0) failure = readDir(fd, child, buf.get(), true);
    if (failure != 0) {
      if (fd >= 0) close(fd);
      child.fd = -1;
      stack.depth--;
      Error err = ErrnoError(failure, (fd < 0 ? "open " : "read ") + path);
      // The name lives in the parent's listing, which the push left in place.
      if (visit(WalkEntry{path, f->name(item), FileType::kDirectory, depth, parent_fd, &err}) == WalkStep::kStop) {
        return false;
      }
      continue;
    }
    path += '/';
    child.prefix = path.size();
    if (level >= kHeldDirs) {
      struct stat here {};
      if (fstat(f->fd, &here) == 0) {
        f->dev = here.st_dev;
        f->ino = here.st_ino;
        close(f->fd);
        f->fd = -1;
      }
    }
  }
  return true;
}

Result<FileInfo> LstatAt(const WalkEntry& entry) {
  struct stat st {};
  char name[256];
  if (entry.dirfd >= 0 && entry.name.size() < sizeof name) {
    std::memcpy(name, entry.name.data(), entry.name.size());
    name[entry.name.size()] = '\0';
    if (fstatat(entry.dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(ErrnoError(errno, "lstat " + entry.path));
    return FileInfoOf(st);
  }
  return Lstat(entry.path);
}

WalkWatch::WalkWatch() : lastMono_(Instant::Now().mono_ns) {}

void WalkWatch::Begin(const std::string& root) {
  lastMono_.store(Instant::Now().mono_ns, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mu_);
  where_ = root;
}

bool WalkWatch::Visit(const WalkEntry& entry) {
  lastMono_.store(Instant::Now().mono_ns, std::memory_order_relaxed);
  if (entry.type != FileType::kDirectory) return true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    where_ = entry.path;
  }
  return entry.depth == 0 || !std::binary_search(skipMounts.begin(), skipMounts.end(), entry.path);
}

int64_t WalkWatch::Idle(int64_t now_mono) const { return now_mono - lastMono_.load(std::memory_order_relaxed); }

std::string WalkWatch::Where() const {
  std::lock_guard<std::mutex> lock(mu_);
  return where_;
}

bool WalkWatch::settle(State to) {
  State running = State::kRunning;
  return state_.compare_exchange_strong(running, to);
}

bool WalkWatch::Finish() { return settle(State::kFinished); }
bool WalkWatch::Abandon() { return settle(State::kAbandoned); }

}  // namespace agent
