#include "disk_guard.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "log.h"
#include "text.h"

namespace agent {

struct StatfsGuard::Call {
  std::mutex mu;
  std::condition_variable done_cv;
  std::optional<Result<DiskStat>> result;  // set by the worker when statfs returns
};

// One thread making the calls handed to it, one at a time. Starting a thread
// for every call would cost more than the call itself.
struct StatfsGuard::Worker {
  explicit Worker(StatDiskFn fn) : stat(std::move(fn)) {}

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      wake_cv.wait(lock, [&] { return call != nullptr || stop; });
      if (call == nullptr) return;
      std::shared_ptr<Call> taken = std::move(call);
      const std::string path = std::move(point);
      lock.unlock();
      Result<DiskStat> result = stat(path);
      {
        std::lock_guard<std::mutex> done(taken->mu);
        taken->result = std::move(result);
        taken->done_cv.notify_all();
      }
      lock.lock();
    }
  }

  const StatDiskFn stat;
  std::mutex mu;
  std::condition_variable wake_cv;
  // Guarded by mu.
  std::shared_ptr<Call> call;  // handed over and not yet taken
  std::string point;           // of that call
  bool stop = false;           // no further calls: end once idle
};

StatfsGuard::StatfsGuard(Duration deadline, StatDiskFn stat) : deadline_(deadline), stat_(std::move(stat)) {}

StatfsGuard::~StatfsGuard() { releaseWorker(false); }

StatfsGuard::StatfsGuard(StatfsGuard&& other) noexcept
    : deadline_(other.deadline_),
      stat_(std::move(other.stat_)),
      worker_(std::move(other.worker_)),
      thread_(std::move(other.thread_)),
      hung_(std::move(other.hung_)) {}

StatfsGuard& StatfsGuard::operator=(StatfsGuard&& other) noexcept {
  if (this == &other) return *this;
  releaseWorker(false);
  deadline_ = other.deadline_;
  stat_ = std::move(other.stat_);
  worker_ = std::move(other.worker_);
  thread_ = std::move(other.thread_);
  hung_ = std::move(other.hung_);
  return *this;
}

bool StatfsGuard::haveWorker(std::string& err) {
  if (worker_) return true;
  auto worker = std::make_shared<Worker>(stat_);
  try {
    thread_ = std::thread([worker] { worker->Run(); });
  } catch (const std::system_error& e) {
    err = e.what();
    return false;
  }
  worker_ = std::move(worker);
  return true;
}

void StatfsGuard::releaseWorker(bool hung) {
  if (!worker_) return;
  {
    std::lock_guard<std::mutex> lock(worker_->mu);
    worker_->stop = true;
  }
  worker_->wake_cv.notify_one();
  if (hung) {
    thread_.detach();
  } else {
    thread_.join();
  }
  worker_.reset();
}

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

  // No thread to spare: this sample goes without the mount.
  if (std::string err; !haveWorker(err)) return Fail(Error(ErrorKind::kOther, "statfs " + point + ": " + err));
  auto call = std::make_shared<Call>();
  {
    std::lock_guard<std::mutex> lock(worker_->mu);
    worker_->call = call;
    worker_->point = point;
  }
  worker_->wake_cv.notify_one();

  {
    std::unique_lock<std::mutex> lock(call->mu);
    if (call->done_cv.wait_for(lock, std::chrono::nanoseconds(deadline_), [&] { return call->result.has_value(); })) {
      if (was_hung) LogLine("disk " + point + " answers again");
      return std::move(*call->result);
    }
  }
  // The worker stays in the kernel with the call; the next mount gets a new one.
  releaseWorker(true);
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
