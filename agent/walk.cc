// The walk keeps its own stack of directory listings instead of recursing, so
// a tree nested thousands of levels deep cannot overflow the C++ stack. Each
// directory is read with getdents64 into one reused buffer and its entries
// are visited in sorted order; a listing packs its names and their items in
// one block, so an entry costs no allocation of its own. All the listings on
// the stack share one bound in bytes: a directory whose names do not fit in
// its share (a flooded /tmp, long names) is listed a window at a time, each
// window the smallest names above the last one visited, found by reading the
// directory again from its start. So the walk's memory stays within a few
// hundred KiB whatever the size, depth or names of the tree.
#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

namespace agent {
namespace {

// Directories up to this many levels keep their descriptor while their
// subtree is walked; a deeper one closes it before descending and gets it back
// through the child's "..", so a walk holds a bounded number of descriptors.
constexpr std::size_t kHeldDirs = 32;
// Enough for several hundred names a call; a larger one only saves system calls.
constexpr std::size_t kDentsBuffer = 32 * 1024;
// Bytes the listings on the stack hold together. A directory takes at most
// half of what the directories above it leave, so that its subdirectories,
// entered while it still holds its window, get windows of their own; below a
// floor of 1/32 of the bound each directory takes the floor, and a window
// always holds at least one name.
constexpr std::size_t kListingBytes = 640 * 1024;
// A listing's block is kept for the next directory at its level only up to
// this size; a larger one is given back when its directory is done.
constexpr std::size_t kKeptBlock = 4 * 1024;
constexpr std::size_t kFirstBlock = 256;
constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Item {
  uint32_t off;  // into the listing's block; each name is followed by a NUL for the *at calls
  uint16_t len;
  unsigned char d_type;
};

// One window of a directory's names and an item for each: the names packed
// from the start of one block, the items from its end down, so that the two
// share whatever the block holds and trimming moves nothing into a new block.
class Listing {
 public:
  Listing() = default;
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing() { std::free(block_); }

  std::size_t size() const { return count_; }
  std::size_t bytes() const { return cap_; }
  const Item& item(std::size_t i) const { return items()[i]; }
  std::string_view name(const Item& item) const { return {block_ + item.off, item.len}; }
  const char* cname(const Item& item) const { return block_ + item.off; }

  void clear() {
    used_ = 0;
    count_ = 0;
  }
  // Gives the block back when it holds more than `keep` bytes.
  void release(std::size_t keep) {
    if (cap_ <= keep) return;
    clear();
    std::free(block_);
    block_ = nullptr;
    cap_ = 0;
  }
  // Whether a name of len bytes fits within limit bytes; the first always does.
  bool fits(std::size_t len, std::size_t limit) const {
    return count_ == 0 || used_ + len + 1 + (count_ + 1) * sizeof(Item) <= limit;
  }
  // Adds a name, growing the block up to limit, or beyond it for a first name
  // larger than limit; false when memory runs out.
  bool add(std::string_view name, unsigned char d_type, std::size_t limit) {
    const std::size_t need = used_ + name.size() + 1 + (count_ + 1) * sizeof(Item);
    if (need > cap_ && !grow(std::max(need, std::min(std::max(2 * cap_, kFirstBlock), limit)))) return false;
    std::memcpy(block_ + used_, name.data(), name.size());
    block_[used_ + name.size()] = '\0';
    items()[-1] = Item{static_cast<uint32_t>(used_), static_cast<uint16_t>(name.size()), d_type};
    count_++;
    used_ += name.size() + 1;
    return true;
  }
  void sort() {
    const char* base = block_;
    std::sort(items(), items() + count_, [base](const Item& a, const Item& b) {
      return std::string_view(base + a.off, a.len) < std::string_view(base + b.off, b.len);
    });
  }
  // Keeps the smallest names that fit in `bytes`, at least one, sorted, with
  // their names moved down to the start of the block.
  void keepSmallest(std::size_t bytes) {
    sort();
    Item* all = items();
    std::size_t keep = 1;
    std::size_t names = all[0].len + 1u;
    while (keep < count_ && names + all[keep].len + 1 + (keep + 1) * sizeof(Item) <= bytes)
      names += all[keep++].len + 1u;
    // Moving the names in the order they lie never overwrites one still to move.
    std::sort(all, all + keep, [](const Item& a, const Item& b) { return a.off < b.off; });
    used_ = 0;
    for (std::size_t i = 0; i < keep; i++) {
      std::memmove(block_ + used_, block_ + all[i].off, all[i].len + 1u);
      all[i].off = static_cast<uint32_t>(used_);
      used_ += all[i].len + 1u;
    }
    std::memmove(block_ + cap_ - keep * sizeof(Item), all, keep * sizeof(Item));
    count_ = keep;
    sort();
  }

 private:
  Item* items() const { return reinterpret_cast<Item*>(block_ + cap_) - count_; }
  bool grow(std::size_t cap) {
    cap = (cap + alignof(Item) - 1) / alignof(Item) * alignof(Item);
    char* block = static_cast<char*>(std::realloc(block_, cap));
    if (block == nullptr) return false;
    // The items sat at the end of the old block; they go to the end of the new one.
    std::memmove(block + cap - count_ * sizeof(Item), block + cap_ - count_ * sizeof(Item), count_ * sizeof(Item));
    block_ = block;
    cap_ = cap;
    return true;
  }

  char* block_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t used_ = 0;  // bytes of names from the block's start
  std::size_t count_ = 0;
};

// One directory on the walk's stack.
struct Frame {
  int fd = -1;             // -1 while a deeper directory is walked (beyond kHeldDirs) or when lost
  std::size_t prefix = 0;  // length of the directory's path with its trailing "/"
  dev_t dev = 0;           // identity checked when the descriptor is taken back through ".."
  ino_t ino = 0;
  std::size_t above = 0;  // bytes the listings of the directories above hold
  std::size_t share = 0;  // bytes this directory's listing may hold
  Listing listing;
  std::size_t next = 0;
  bool more = false;  // the directory holds names above the window: read it again after
  std::string after;  // the last name of the window, when more

  bool done() const { return next == listing.size(); }
};

// Reads the directory's names above `after` (all of them when first) into
// frame, keeping the smallest that fit in its share; returns 0 or the errno
// of the failure.
int readDir(int fd, Frame& frame, char* buf, bool first) {
  Listing& listing = frame.listing;
  listing.clear();
  if (first) listing.release(frame.share);  // a block grown for a larger share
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
      std::string_view view(name, std::strlen(name));
      if (!first && view <= after) continue;
      if (frame.more && view >= bound) continue;
      if (view.size() > UINT16_MAX) return ENAMETOOLONG;
      if (!listing.fits(view.size(), frame.share)) {
        // Down to half, so that trimming is rare.
        listing.keepSmallest(frame.share / 2);
        bound = listing.name(listing.item(listing.size() - 1));
        frame.more = true;
        if (view >= bound) continue;
      }
      if (!listing.add(view, d->d_type, frame.share)) return ENOMEM;
    }
  }
  listing.sort();
  // The next window begins above the last name of this one.
  if (frame.more) frame.after = listing.name(listing.item(listing.size() - 1));
  return 0;
}

// Closes every descriptor still held when the walk ends, however it ends.
struct Stack {
  explicit Stack(std::size_t bytes) : listingBytes(bytes) {}
  ~Stack() {
    for (Frame& f : frames) {
      if (f.fd >= 0) close(f.fd);
    }
  }

  // Frames kept beyond `depth` so that their small blocks are reused; a deque
  // so that a push moves none of them.
  std::deque<Frame> frames;
  std::size_t depth = 0;
  const std::size_t listingBytes;

  Frame& push() {
    if (frames.size() == depth) frames.emplace_back();
    Frame& frame = frames[depth];
    // What the frames above hold is fixed while this one is on the stack.
    frame.above = 0;
    if (depth > 0) frame.above = frames[depth - 1].above + frames[depth - 1].listing.bytes();
    const std::size_t left = frame.above < listingBytes ? listingBytes - frame.above : 0;
    frame.share = std::max(listingBytes / 32, left / 2);
    depth++;
    return frame;
  }
  void pop() {
    Frame& frame = frames[--depth];
    if (frame.fd >= 0) close(frame.fd);
    frame.fd = -1;
    frame.listing.release(kKeptBlock);
  }
};

}  // namespace

bool WalkWithin(std::size_t listing_bytes, const std::string& root,
                const std::function<WalkStep(const WalkEntry&)>& visit) {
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
  Stack stack(listing_bytes);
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
    if (f->done() && f->more && f->fd >= 0) {
      if (int failure = readDir(f->fd, *f, buf.get(), false); failure != 0) {
        // Told like a directory that cannot be read; what was visited of it stays visited.
        f->listing.clear();
        f->next = 0;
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
    if (f->done()) {
      if (level > 0) {
        Frame& parent = stack.frames[level - 1];
        if (parent.fd < 0) {
          // Taken back through "..", which must still be the directory that was
          // left: a tree moved meanwhile ends the walk of that parent instead.
          if (f->fd >= 0) parent.fd = openat(f->fd, "..", kOpenDirFlags);
          struct stat back {};
          if (parent.fd >= 0 &&
              (fstat(parent.fd, &back) != 0 || back.st_dev != parent.dev || back.st_ino != parent.ino)) {
            close(parent.fd);
            parent.fd = -1;
          }
          if (parent.fd < 0) parent.next = parent.listing.size();
        }
      }
      stack.pop();
      continue;
    }

    const Item item = f->listing.item(f->next++);
    std::string_view name = f->listing.name(item);
    const char* cname = f->listing.cname(item);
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
    child.fd = fd;
    if (failure == 0) failure = readDir(fd, child, buf.get(), true);
    if (failure != 0) {
      stack.pop();
      Error err = ErrnoError(failure, (fd < 0 ? "open " : "read ") + path);
      // The name lives in the parent's listing, which the push left in place.
      if (visit(WalkEntry{path, f->listing.name(item), FileType::kDirectory, depth, parent_fd, &err}) ==
          WalkStep::kStop) {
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

bool Walk(const std::string& root, const std::function<WalkStep(const WalkEntry&)>& visit) {
  return WalkWithin(kListingBytes, root, visit);
}

Result<FileInfo> LstatAt(const WalkEntry& entry) {
  struct stat st {};
  if (entry.dirfd >= 0) {
    // Relative to the held directory even for a name longer than any local
    // file system allows (a userspace one may list such names): by its whole
    // path the kernel would follow links in the components above it.
    char buf[256];
    std::string longer;
    const char* name = buf;
    if (entry.name.size() < sizeof buf) {
      std::memcpy(buf, entry.name.data(), entry.name.size());
      buf[entry.name.size()] = '\0';
    } else {
      longer.assign(entry.name);
      name = longer.c_str();
    }
    if (fstatat(entry.dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Fail(ErrnoError(errno, "lstat " + entry.path));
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
  return entry.depth == 0 || !std::binary_search(skipMounts_.begin(), skipMounts_.end(), entry.path);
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
