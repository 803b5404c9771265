// The process walk reads every process's stat, owner, exe link and command
// line once per sample, relative to one descriptor of the proc directory, and
// turns tick counters into CPU shares against the previous sample. The top
// lists and the reported form work on its records.
#include "procs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "fs.h"
#include "round.h"
#include "text.h"

namespace agent {
namespace {

constexpr double kTicksPerSecond = 100;        // USER_HZ: fixed by the kernel's ABI, whatever HZ it runs at
constexpr std::size_t kCmdlineLimit = 4096;    // bytes of a command line that are read
constexpr std::size_t kStatLimit = 64 * 1024;  // far above any stat line the kernel writes
constexpr std::size_t kReportedLimit = 200;    // bytes of a reported command line or executable

// Bytes per resident page; it cannot change while the program runs.
int64_t pageSize() {
  static const int64_t size = sysconf(_SC_PAGESIZE);
  return size;
}

// "<pid>/<leaf>" relative to the proc directory, built in place: the *at
// calls then resolve two names instead of the whole root path, and no string
// is allocated per process.
class PidPath {
 public:
  explicit PidPath(std::string_view pid) : dir_len_(std::min(pid.size(), kMaxName)) {
    std::memcpy(buf_, pid.data(), dir_len_);
  }
  const char* dir() {
    buf_[dir_len_] = '\0';
    return buf_;
  }
  const char* leaf(std::string_view name) {
    buf_[dir_len_] = '/';
    std::memcpy(buf_ + dir_len_ + 1, name.data(), name.size());
    buf_[dir_len_ + 1 + name.size()] = '\0';
    return buf_;
  }

 private:
  static constexpr std::size_t kMaxName = NAME_MAX;  // readdir names never exceed it
  char buf_[NAME_MAX + 16];                          // the longest leaf is "cmdline"
  std::size_t dir_len_;
};

// Opens without blocking: the kernel's files never block, but a fixture or a
// foreign tree could hold a named pipe.
int openAt(int dirfd, const char* path) { return openat(dirfd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); }

// The whole of a one-line file such as a process's stat into out (whose
// capacity is reused from process to process); false when it cannot be opened
// or read, or is larger than limit.
bool readLineFileAt(int dirfd, const char* path, std::size_t limit, std::string& out) {
  out.clear();
  UniqueFd fd(openAt(dirfd, path));
  if (fd.get() < 0) return false;
  char chunk[4096];
  while (true) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > limit) return false;
    out.append(chunk, static_cast<std::size_t>(n));
    // The kernel writes such a line whole into the first read that has room
    // for it, and a regular file reads short only at its end: a read shorter
    // than asked was the last, and asking once more would only cost a call
    // per process.
    if (static_cast<std::size_t>(n) < sizeof chunk) return true;
  }
}

// At most buf_size bytes of a regular file, as readSmall does: a named pipe or
// a device is refused rather than read. Returns the byte count (0 after a
// read error), or -1 when the file was not opened.
ssize_t readSmallAt(int dirfd, const char* path, char* buf, std::size_t buf_size) {
  UniqueFd fd(openAt(dirfd, path));
  if (fd.get() < 0) return -1;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // One read: the kernel copies a command line out in one, up to its end or
  // the size asked, as a regular file reads short only at its end. Asking
  // again would only cost a call per process.
  ssize_t n;
  do {
    n = read(fd.get(), buf, buf_size);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? 0 : n;
}

// Owners' names for one walk. The cache checks the password file on every
// lookup; a host has far more processes than owners, so each owner is looked
// up once per walk.
class WalkNames {
 public:
  explicit WalkNames(UserCache* users) : users_(users) {}
  const std::string& Name(uid_t uid) {
    auto it = names_.find(uid);
    if (it == names_.end()) it = names_.emplace(uid, users_ ? users_->Name(uid) : std::to_string(uid)).first;
    return it->second;
  }

 private:
  UserCache* users_;
  std::unordered_map<uid_t, std::string> names_;
};

// The pid an entry of the proc directory names, or 0 for any other entry.
int pidOf(std::string_view name) {
  // Most other entries ("self", "net", "sys") start with a letter; skip them
  // before the number parser builds an error text.
  if (name.empty() || !(name.front() == '+' || name.front() == '-' || IsAsciiDigit(name.front()))) {
    return 0;
  }
  Result<int64_t> pid = ParseInt(name);
  if (!pid || *pid <= 0 || *pid > INT_MAX) return 0;
  return static_cast<int>(*pid);
}

// Another user's link passes the kernel's ptrace read check only with
// CAP_SYS_PTRACE (root included); without it the executable stays unknown.
void readExe(int dirfd, const char* path, Proc& p) {
  // One buffer of PATH_MAX: a target that does not fit is no path the
  // kernel could resolve, and reading links elsewhere gives up there too.
  char target[PATH_MAX];
  ssize_t n = readlinkat(dirfd, path, target, sizeof target);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) return;
  p.Exe.assign(target, static_cast<std::size_t>(n));
  p.exeKnown = true;
}

void readCmdline(int dirfd, const char* path, Proc& p) {
  char buf[kCmdlineLimit];
  ssize_t n = readSmallAt(dirfd, path, buf, sizeof buf);
  if (n <= 0) return;
  std::string_view args(buf, static_cast<std::size_t>(n));
  while (!args.empty() && args.back() == '\0') args.remove_suffix(1);
  p.argv0 = std::string(args.substr(0, args.find('\0')));
  p.args.assign(args);
  // Joining the pieces with one blank is replacing each separator by one.
  p.Cmd.assign(args);
  std::replace(p.Cmd.begin(), p.Cmd.end(), '\0', ' ');
}

}  // namespace

// --- user names ---

std::shared_ptr<UserCache> NewUserCache(std::string path) { return std::make_shared<UserCache>(std::move(path)); }

std::string UserCache::Name(uid_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  refresh();
  auto it = names_.find(uid);
  if (it != names_.end()) return it->second;
  return std::to_string(uid);
}

std::vector<PasswdEntry> UserCache::All() {
  std::lock_guard<std::mutex> lock(mu_);
  refresh();
  return all_;
}

void UserCache::refresh() {
  Result<FileInfo> info = Stat(path_);
  if (!info) return;
  if (mtime_ns_ && *mtime_ns_ == info->mtime_ns) return;
  // A failed read keeps the old names and the old time, so the next call tries again.
  Result<std::string> content = ReadFile(path_);
  if (!content) return;
  mtime_ns_ = info->mtime_ns;
  all_ = ParsePasswd(*content);
  names_.clear();
  for (const PasswdEntry& e : all_) names_.emplace(e.UID, e.Name);  // the first entry of a uid stays
}

// --- the process walk ---

ProcSampler::ProcSampler(std::string root, std::shared_ptr<UserCache> users)
    : root_(std::move(root)), users_(std::move(users)) {}

std::unique_ptr<ProcSampler> NewProcSampler(std::string root, std::shared_ptr<UserCache> users) {
  return std::make_unique<ProcSampler>(std::move(root), std::move(users));
}

std::vector<Proc> ProcSampler::Sample(const Instant& now) {
  // One descriptor of the root for the whole sample: every per-process file
  // is then opened relative to it.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(root_.c_str()), closedir);
  if (!dir) return {};
  struct Entry {
    std::string name;  // as listed: the files are opened under this name
    int pid;
  };
  std::vector<Entry> entries;
  entries.reserve(prev_.size() + 64);
  errno = 0;
  while (dirent* e = readdir(dir.get())) {
    if (int pid = pidOf(e->d_name); pid > 0) entries.push_back(Entry{e->d_name, pid});
    errno = 0;
  }
  if (errno != 0) return {};
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  const int root = dirfd(dir.get());

  const double elapsed = prevT_ ? static_cast<double>(now.Since(*prevT_)) / 1e9 : 0;
  std::unordered_map<int, procPrev> next;
  next.reserve(prev_.size());
  std::vector<Proc> out;
  out.reserve(entries.size());
  std::string stat;  // one buffer for every stat file of the sample
  WalkNames names(users_.get());

  for (const Entry& e : entries) {
    PidPath path(e.name);
    // A process that exited since the listing has no stat any more.
    if (!readLineFileAt(root, path.leaf("stat"), kStatLimit, stat)) continue;
    Result<PidStat> st = ParsePidStat(stat);
    if (!st) continue;

    Proc p;
    p.PID = e.pid;
    p.Name = std::move(st->Name);
    // Multiplied as unsigned so that an absurd page count wraps instead of
    // overflowing.
    p.RSS = static_cast<int64_t>(static_cast<uint64_t>(st->RSSPages) * static_cast<uint64_t>(pageSize()));
    p.startTime = st->StartTime;
    p.ppid = st->PPID;
    // The kernel's own mark, not the parent: inside a PID namespace pid 2 and
    // its children are ordinary programs, and outside one nothing else is
    // started by kthreadd.
    p.kernel = (st->Flags & kPFKthread) != 0;

    struct stat owner {};
    if (fstatat(root, path.dir(), &owner, 0) == 0) p.uid = owner.st_uid;
    p.User = names.Name(p.uid);

    const uint64_t ticks = st->UTime + st->STime;
    auto it = prev_.find(p.PID);
    // A different start time means the pid now belongs to another process;
    // falling counters cannot come from the same one either.
    if (it != prev_.end() && it->second.start == p.startTime && elapsed > 0 && ticks >= it->second.ticks) {
      p.CPU = round1(static_cast<double>(ticks - it->second.ticks) * 100 / kTicksPerSecond / elapsed);
    }
    next[p.PID] = procPrev{ticks, p.startTime};

    // Kernel threads have neither an executable nor a command line. A process
    // in uninterruptible sleep may hold its memory map locked while a file
    // system hangs, and reading its command line would wait with it.
    if (!p.kernel && st->State != 'D') {
      readExe(root, path.leaf("exe"), p);
      readCmdline(root, path.leaf("cmdline"), p);
    }
    out.push_back(std::move(p));
  }

  prev_ = std::move(next);
  prevT_ = now;
  return out;
}

// --- top lists and the reported form ---

std::vector<Proc> TopBy(const std::vector<Proc>& processes, std::size_t n,
                        const std::function<double(const Proc&)>& key, CommandLineForm form) {
  // Ranking pointers gives the order of a sorted copy of the list without
  // copying every record; only the kept ones are copied and redacted.
  struct Ranked {
    double key;
    const Proc* proc;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(processes.size());
  for (const Proc& p : processes) ranked.push_back(Ranked{key(p), &p});
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.key != b.key) return a.key > b.key;
    return a.proc->PID < b.proc->PID;
  });
  std::vector<Proc> out;
  out.reserve(std::min(n, ranked.size()));
  for (std::size_t i = 0; i < ranked.size() && i < n; i++) out.push_back(ranked[i].proc->Reported(form));
  return out;
}

Proc Proc::Reported(CommandLineForm form) const {
  Proc r = *this;
  // argv0 is no safe program name on its own: a process that rewrites its
  // title can put anything there, so it is redacted too.
  r.Cmd = truncate(Redact(form == CommandLineForm::kProgram ? argv0 : Cmd), kReportedLimit);
  r.Exe = truncate(Exe, kReportedLimit);
  return r;
}

}  // namespace agent
