// statfs with a deadline. A mount whose file system hangs (a dead network
// server, a stuck userspace daemon, a point over-mounted by one) holds statfs
// in the kernel for as long as the hang lasts, and nothing can interrupt it.
// So each call runs on a thread of its own and the sample waits for it at
// most a deadline; a call that misses it is left to end by itself, and its
// mount is not asked again until it has, so hung calls never pile up threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "disk.h"
#include "error.h"

namespace agent {

inline constexpr Duration kStatfsDeadline = 2 * kSecond;

class StatfsGuard {
 public:
  explicit StatfsGuard(Duration deadline = kStatfsDeadline, StatDiskFn stat = statDisk);

  // The usage of the mount point, or an error when it failed, missed the
  // deadline or is still hung from an earlier call. Logs one line when a
  // mount starts hanging and one when it answers again. For one thread.
  Result<DiskStat> Stat(const std::string& point);

  // Mounts whose last call is still out.
  std::size_t hung() const { return hung_.size(); }
  // Whether path lies on one of them.
  bool OnHungMount(std::string_view path) const;

  struct Call;  // shared with the thread that makes it

 private:
  Duration deadline_;
  StatDiskFn stat_;
  std::map<std::string, std::shared_ptr<Call>> hung_;  // by mount point
};

}  // namespace agent
