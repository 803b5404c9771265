#include "disk_guard.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "log.h"
#include "text.h"

namespace agent {

struct StatfsGuard::Call {
  std::mutex mu;
  std::condition_variable done_cv;
  std::optional<Result<DiskStat>> result;  // set by the thread when statfs returns
};

StatfsGuard::StatfsGuard(Duration deadline, StatDiskFn stat) : deadline_(deadline), stat_(std::move(stat)) {}

Result<DiskStat> StatfsGuard::Stat(const std::string& point) {
  const auto stuck = hung_.find(point);
  const bool was_hung = stuck != hung_.end();
  if (was_hung) {
    {
      std::lock_guard<std::mutex> lock(stuck->second->mu);
      if (!stuck->second->result) return Fail(Error(ErrorKind::kOther, "statfs " + point + ": still hung"));
    }
    hung_.erase(stuck);
  }

  auto call = std::make_shared<Call>();
  try {
    std::thread([call, stat = stat_, point] {
      Result<DiskStat> result = stat(point);
      std::lock_guard<std::mutex> lock(call->mu);
      call->result = std::move(result);
      call->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& err) {
    // No thread to spare: this sample goes without the mount.
    return Fail(Error(ErrorKind::kOther, "statfs " + point + ": " + err.what()));
  }

  std::unique_lock<std::mutex> lock(call->mu);
  if (call->done_cv.wait_for(lock, std::chrono::nanoseconds(deadline_), [&] { return call->result.has_value(); })) {
    if (was_hung) LogLine("disk " + point + " answers again");
    return std::move(*call->result);
  }
  hung_.emplace(point, call);
  // A mount that answered once and hangs again within one call was told of already.
  if (!was_hung) {
    LogLine("disk " + point + " did not answer within " + FormatDuration(deadline_) +
            ": left out of the disks until it does");
  }
  return Fail(Error(ErrorKind::kOther, "statfs " + point + ": no answer within " + FormatDuration(deadline_)));
}

bool StatfsGuard::OnHungMount(std::string_view path) const {
  for (const auto& [point, call] : hung_) {
    if (OnMount(path, point)) return true;
  }
  return false;
}

}  // namespace agent
