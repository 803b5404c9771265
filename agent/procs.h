// Processes: the per-sample walk of /proc with CPU shares from tick counters,
// the uid to user-name cache, the top lists, and the reported form of a
// process, in which secrets are removed from its command line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "procfs.h"
#include "redact.h"

namespace agent {

// One process of one sample. The first seven fields are its reported form.
struct Proc {
  int PID = 0;
  std::string Name;  // the kernel's short command name, unchanged
  std::string User;  // owner's user name, or the decimal uid
  std::string Exe;   // target of the exe link; may end in " (deleted)"
  std::string Cmd;   // arguments joined with single spaces
  double CPU = 0;    // percent of one core since the previous sample, one decimal
  int64_t RSS = 0;   // resident bytes

  // Internal, never reported.
  uid_t uid = 0;
  std::string argv0;       // first argument, unchanged
  std::string args;        // the arguments as read, NUL-separated
  bool exeKnown = false;   // the exe link was read
  uint64_t startTime = 0;  // ticks after boot
  int ppid = 0;            // the parent's pid; 0 when it has none in this namespace
  bool kernel = false;     // a kernel thread: PF_KTHREAD in its stat flags

  // A copy with the command line redacted (or, in the program form, only the
  // redacted argv0) and cut, and the executable cut, to 200 bytes plus "…".
  Proc Reported(CommandLineForm form = CommandLineForm::kRedacted) const;
};

// User names by uid from the password file, reloaded when its modification
// time changes. Shared by the sampler, the port owners and the inventory, so
// every call holds the cache's own lock.
class UserCache {
 public:
  explicit UserCache(std::string path) : path_(std::move(path)) {}

  // The first account's name for the uid, or the uid in decimal.
  std::string Name(uid_t uid);
  // Every account, in file order.
  std::vector<PasswdEntry> All();

 private:
  void refresh();  // with mu_ held

  const std::string path_;
  std::mutex mu_;
  // Guarded by mu_.
  std::optional<int64_t> mtime_ns_;  // of the file at the last successful load
  std::unordered_map<uid_t, std::string> names_;
  std::vector<PasswdEntry> all_;
};

std::shared_ptr<UserCache> NewUserCache(std::string path);

// Walks the process directory once per sample. Used by the sampling thread only.
class ProcSampler {
 public:
  ProcSampler(std::string root, std::shared_ptr<UserCache> users);

  // Every process, in the order of the directory names compared as strings.
  // An unreadable root gives an empty list and leaves the previous state.
  std::vector<Proc> Sample(const Instant& now);

 private:
  struct procPrev {
    uint64_t ticks = 0;  // user plus system ticks
    uint64_t start = 0;  // start time, to notice a reused pid
  };

  const std::string root_;
  std::shared_ptr<UserCache> users_;
  std::unordered_map<int, procPrev> prev_;
  std::optional<Instant> prevT_;
};

std::unique_ptr<ProcSampler> NewProcSampler(std::string root, std::shared_ptr<UserCache> users);

// At most n processes, in reported form, by descending key; equal keys keep
// the lower pid first. The input is not reordered.
std::vector<Proc> TopBy(const std::vector<Proc>& processes, std::size_t n,
                        const std::function<double(const Proc&)>& key,
                        CommandLineForm form = CommandLineForm::kRedacted);

}  // namespace agent
