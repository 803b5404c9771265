// The owners of listening sockets: the fd links of processes read relative to
// one descriptor of the proc root into reused buffers, in process order, all
// of them or, from sample to sample, those whose sockets may have changed.
#include "ports_owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "fs.h"
#include "text.h"

namespace agent {
namespace {

constexpr std::string_view kSocketLink = "socket:[";

// The inode of a "socket:[N]" link target, or nullopt for any other target.
std::optional<uint64_t> socketInode(std::string_view target) {
  if (!target.starts_with(kSocketLink)) return std::nullopt;
  target.remove_prefix(kSocketLink.size());
  if (target.ends_with(']')) target.remove_suffix(1);
  Result<uint64_t> inode = ParseUint(target);
  if (!inode) return std::nullopt;
  return *inode;
}

// Lists one directory through getdents64 into buffers that are reused from
// directory to directory, so listing thousands of fd directories allocates
// nothing once the buffers have grown. Names come out in byte order.
class DirNames {
 public:
  // False when the directory cannot be read to its end.
  bool List(int dirfd) {
    arena_.clear();
    spans_.clear();
    while (true) {
      ssize_t n = getdents64(dirfd, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) break;
      for (ssize_t pos = 0; pos < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buf_.data() + pos);
        pos += entry->d_reclen;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        spans_.push_back(Span{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(name.size())});
        arena_.append(name);
        arena_.push_back('\0');  // each name is also a C string for the *at calls
      }
    }
    std::sort(spans_.begin(), spans_.end(), [this](const Span& a, const Span& b) { return view(a) < view(b); });
    return true;
  }

  std::size_t size() const { return spans_.size(); }
  const char* name(std::size_t i) const { return arena_.data() + spans_[i].offset; }

 private:
  struct Span {
    uint32_t offset;
    uint32_t length;
  };
  std::string_view view(const Span& s) const { return std::string_view(arena_.data() + s.offset, s.length); }

  alignas(struct dirent64) std::array<char, 32 * 1024> buf_;
  std::string arena_;
  std::vector<Span> spans_;
};

// The socket links of processes' fd directories below one proc root.
class FdLinks {
 public:
  explicit FdLinks(const std::string& root) : root_(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

  bool ok() const { return root_.get() >= 0; }
  uint64_t opened() const { return opened_; }

  // Calls held(inode) for each link of the process to a socket in wanted, in
  // the order of the descriptors' names.
  template <typename Held>
  void Read(int pid, const std::set<uint64_t>& wanted, Held&& held) {
    char path[32];
    char* end = std::to_chars(path, path + 16, pid).ptr;
    std::memcpy(end, "/fd", 4);
    opened_++;
    UniqueFd fdDir(openat(root_.get(), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Gone since the process walk, or another user's (mode 0500) without
    // CAP_DAC_READ_SEARCH or CAP_DAC_OVERRIDE. Its links need CAP_SYS_PTRACE
    // as well, or each read fails.
    if (fdDir.get() < 0 || !names_.List(fdDir.get())) return;
    for (std::size_t i = 0; i < names_.size(); i++) {
      // Far longer than any "socket:[N]": a target that fills it is no socket.
      char target[64];
      ssize_t n = readlinkat(fdDir.get(), names_.name(i), target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
      std::optional<uint64_t> inode = socketInode(std::string_view(target, static_cast<std::size_t>(n)));
      if (inode && wanted.contains(*inode)) held(*inode);
    }
  }

 private:
  UniqueFd root_;
  DirNames names_;
  uint64_t opened_ = 0;
};

// One call of SocketOwnerSearch::Find: which processes were read, and which
// of them hold each inode asked for, by their index in the process list.
class Pass {
 public:
  Pass(FdLinks& links, const std::set<uint64_t>& inodes, const std::vector<Proc>& processes)
      : links_(links), inodes_(inodes), processes_(processes), read_(processes.size(), false) {
    at_.reserve(processes.size());
    for (std::size_t i = 0; i < processes.size(); i++) at_.emplace(processes[i].PID, i);
  }

  // The index of the process with this pid and start time, if it is still there.
  std::optional<std::size_t> Find(int pid, uint64_t start) const {
    auto it = at_.find(pid);
    if (it == at_.end() || processes_[it->second].startTime != start) return std::nullopt;
    return it->second;
  }

  // Reads the process at index i for every inode asked for, once.
  void Read(std::size_t i) {
    if (read_[i] || processes_[i].kernel) return;
    read_[i] = true;
    links_.Read(processes_[i].PID, inodes_, [&](uint64_t inode) { holders_[inode].push_back(i); });
  }

  // Reads each ancestor of the process at index i that passes the test, up
  // to the first that is no longer there or was walked before.
  template <typename Test>
  void ReadAncestors(std::size_t i, Test&& old) {
    for (auto it = at_.find(processes_[i].ppid); it != at_.end(); it = at_.find(processes_[it->second].ppid)) {
      if (!walked_.insert(it->second).second) break;
      if (old(it->second)) Read(it->second);
    }
  }

  // Reads the processes not read yet in order, until each of wanted has a
  // holder that no unread process comes before.
  void ReadInOrder(const std::set<uint64_t>& wanted) {
    // A holder among the processes read already settles its inode once the
    // walk passes it.
    std::vector<std::pair<std::size_t, uint64_t>> settledAt;
    for (uint64_t inode : wanted) {
      if (std::optional<std::size_t> first = First(inode)) settledAt.emplace_back(*first, inode);
    }
    std::sort(settledAt.begin(), settledAt.end());
    std::set<uint64_t> open = wanted;
    auto next = settledAt.begin();
    for (std::size_t i = 0; i < processes_.size() && !open.empty(); i++) {
      for (; next != settledAt.end() && next->first < i; ++next) open.erase(next->second);
      if (open.empty()) break;
      if (read_[i] || processes_[i].kernel) continue;
      read_[i] = true;
      links_.Read(processes_[i].PID, inodes_, [&](uint64_t inode) {
        holders_[inode].push_back(i);
        open.erase(inode);
      });
    }
  }

  // The first process in order of those read that holds the inode.
  std::optional<std::size_t> First(uint64_t inode) const {
    auto it = holders_.find(inode);
    if (it == holders_.end()) return std::nullopt;
    return *std::min_element(it->second.begin(), it->second.end());
  }

  bool Holds(std::size_t i, uint64_t inode) const {
    auto it = holders_.find(inode);
    return it != holders_.end() && std::find(it->second.begin(), it->second.end(), i) != it->second.end();
  }

  const std::map<uint64_t, std::vector<std::size_t>>& holders() const { return holders_; }

 private:
  FdLinks& links_;
  const std::set<uint64_t>& inodes_;
  const std::vector<Proc>& processes_;
  std::unordered_map<int, std::size_t> at_;  // index by pid
  std::vector<bool> read_;
  std::set<std::size_t> walked_;
  std::map<uint64_t, std::vector<std::size_t>> holders_;
};

}  // namespace

std::map<uint64_t, Proc> SocketOwners(const std::string& root, const std::set<uint64_t>& inodes,
                                      const std::vector<Proc>& processes) {
  std::map<uint64_t, Proc> owners;
  if (inodes.empty()) return owners;
  FdLinks links(root);
  if (!links.ok()) return owners;
  for (const Proc& p : processes) {
    if (p.kernel) continue;
    links.Read(p.PID, inodes, [&](uint64_t inode) { owners.emplace(inode, p); });  // the first owner stays
    if (owners.size() == inodes.size()) break;
  }
  return owners;
}

std::map<uint64_t, Proc> SocketOwnerSearch::Find(const std::string& root, const std::set<uint64_t>& inodes,
                                                 const std::vector<Proc>& processes) {
  FdLinks links(root);
  if (!links.ok()) {
    searched_ = false;
    seen_.clear();
    owners_.clear();
    unowned_.clear();
    return {};
  }
  Pass pass(links, inodes, processes);
  auto isOld = [&](std::size_t i) {
    auto it = seen_.find(processes[i].PID);
    return searched_ && it != seen_.end() && it->second == processes[i].startTime;
  };

  // The owners as the pass found them, kept with the processes for the next call.
  auto remember = [&] {
    std::map<uint64_t, Proc> found;
    std::map<uint64_t, Owner> owners;
    std::set<uint64_t> unowned;
    for (uint64_t inode : inodes) {
      if (std::optional<std::size_t> i = pass.First(inode)) {
        found.emplace(inode, processes[*i]);
        owners.emplace(inode, Owner{processes[*i].PID, processes[*i].startTime});
      } else {
        unowned.insert(inode);
      }
    }
    seen_.clear();
    for (const Proc& p : processes) seen_.emplace(p.PID, p.startTime);
    owners_ = std::move(owners);
    unowned_ = std::move(unowned);
    searched_ = true;
    counts_.fdDirs += links.opened();
    return found;
  };

  if (!searched_) {
    if (!inodes.empty()) counts_.everyProcess++;
    pass.ReadInOrder(inodes);
    return remember();
  }

  // Whatever an old process holds of the inodes is known but for the owners
  // closing theirs; a new one may hold any.
  if (!inodes.empty()) {
    for (std::size_t i = 0; i < processes.size(); i++) {
      if (!isOld(i)) pass.Read(i);
    }
  }
  std::set<uint64_t> brandNew;
  for (uint64_t inode : inodes) {
    auto owner = owners_.find(inode);
    if (owner == owners_.end()) {
      if (!unowned_.contains(inode)) brandNew.insert(inode);
    } else if (std::optional<std::size_t> i = pass.Find(owner->second.pid, owner->second.start)) {
      pass.Read(*i);
    }
  }
  // A socket that listens since the last call may be held by an old process
  // too: one that opened it and then started the new holder, as a daemon
  // forks its workers after listening or a service manager passes the
  // socket it listens on to the service it starts.
  std::vector<std::size_t> newHolders;
  for (uint64_t inode : inodes) {
    if (owners_.contains(inode)) continue;
    auto it = pass.holders().find(inode);
    if (it == pass.holders().end()) continue;
    std::copy_if(it->second.begin(), it->second.end(), std::back_inserter(newHolders),
                 [&](std::size_t i) { return !isOld(i); });
  }
  for (std::size_t i : newHolders) pass.ReadAncestors(i, isOld);

  // What the processes read cannot settle: an owner that is gone or no longer
  // holds its socket leaves it to any later process, and a new socket no
  // process read holds may be held by any other.
  std::set<uint64_t> everyProcess;
  for (uint64_t inode : inodes) {
    auto owner = owners_.find(inode);
    if (owner != owners_.end()) {
      std::optional<std::size_t> i = pass.Find(owner->second.pid, owner->second.start);
      if (!i || !pass.Holds(*i, inode)) everyProcess.insert(inode);
    } else if (brandNew.contains(inode) && !pass.First(inode)) {
      everyProcess.insert(inode);
    }
  }
  if (!everyProcess.empty()) {
    // The sockets found unowned before are searched again with them, as a
    // search of every process would.
    for (uint64_t inode : inodes) {
      if (unowned_.contains(inode) && !pass.First(inode)) everyProcess.insert(inode);
    }
    pass.ReadInOrder(everyProcess);
    counts_.everyProcess++;
  }
  return remember();
}

}  // namespace agent
