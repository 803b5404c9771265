// statfs with a deadline. A mount whose file system hangs (a dead network
// server, a stuck userspace daemon, a point over-mounted by one) holds statfs
// in the kernel for as long as the hang lasts, and nothing can interrupt it.
// So the calls run on a worker thread and the sample waits for each at most a
// deadline. A worker whose call misses it is left to end that call by itself
// and a new one takes the next mount; the hung mount is not asked again until
// its call has ended, so hung calls never pile up threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clock.h"
#include "disk.h"
#include "error.h"

namespace agent {

inline constexpr Duration kStatfsDeadline = 2 * kSecond;

class StatfsGuard {
 public:
  explicit StatfsGuard(Duration deadline = kStatfsDeadline, StatDiskFn stat = statDisk);
  ~StatfsGuard();
  StatfsGuard(StatfsGuard&&) noexcept;
  StatfsGuard& operator=(StatfsGuard&&) noexcept;

  // The usage of the mount point, or an error when it failed, missed the
  // deadline or is still hung from an earlier call. Logs one line when a
  // mount starts hanging and one when it answers again. For one thread.
  Result<DiskStat> Stat(const std::string& point);

  // Mounts whose last call is still out.
  std::size_t hung() const { return hung_.size(); }
  // Whether path lies on one of them.
  bool OnHungMount(std::string_view path) const;

  struct Call;    // shared with the worker that makes it
  struct Worker;  // shared with its thread, which may outlive the guard

 private:
  // Starts a worker unless one waits already; false when no thread could be had.
  bool haveWorker(std::string& err);
  // Lets the worker go: an idle one ends at once and is joined, one held by a
  // hung call is left to end when the call does.
  void releaseWorker(bool hung);

  Duration deadline_;
  StatDiskFn stat_;
  // None until the first call, and again after a hang.
  std::shared_ptr<Worker> worker_;
  std::thread thread_;
  std::map<std::string, std::shared_ptr<Call>> hung_;  // by mount point
};

}  // namespace agent
