/*
 * Turns SIGINT, SIGTERM and SIGHUP into descriptors that are polled, not handled. On a stop, a
 * detached thread waits for the signalfd, raises an eventfd that the run loop polls, then waits up
 * to the grace for Finished. The loop and the thread share an atomic state through a shared_ptr,
 * and whichever moves it out of kRunning first decides the ending. SIGHUP is read from its own
 * signalfd on another detached thread.
 */
#include "service_signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "log.h"

namespace agent {
namespace {

// Used both for blocking and for the signalfd, so the descriptor reports the same signals that are
// kept pending.
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

sigset_t HangupSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

sigset_t BlockStopSignals() {
  sigset_t set = StopSet();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  return old;
}

Result<std::unique_ptr<UniqueFd>> OpenStopSignals() {
  sigset_t set = StopSet();
  int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return Fail(ErrnoError(errno, "signalfd"));
  return std::make_unique<UniqueFd>(fd);
}

// Who ends the run: the loop (Finished) or the watching thread (overdue);
// whoever moves the state away from kRunning first.
enum class StopState { kRunning, kFinished, kOverdue };

struct StopWatch::Shared {
  explicit Shared(int efd) : notify(efd) {}

  UniqueFd notify;  // written once by the watching thread
  std::atomic<StopState> state{StopState::kRunning};
  std::mutex mu;
  std::condition_variable finished_cv;
};

namespace {

// Retries only on EINTR; any other poll error also returns, and Watch then goes on as if a stop
// had come.
void WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

void Watch(int source, Duration grace, std::shared_ptr<StopWatch::Shared> shared, std::function<void()> overdue) {
  WaitReadable(source);
  // The eventfd counter becomes nonzero and the ticker only polls it, so fd() stays readable for
  // every later wait.
  const uint64_t one = 1;
  (void)!write(shared->notify.get(), &one, sizeof one);
  {
    std::unique_lock<std::mutex> lock(shared->mu);
    // The predicate is checked while mu is held, and Finished notifies under the same mutex, so a
    // Finished that lands just before the wait is not missed.
    shared->finished_cv.wait_for(lock, std::chrono::nanoseconds(grace),
                                 [&] { return shared->state.load() != StopState::kRunning; });
  }
  StopState running = StopState::kRunning;
  // Example: with a 1 s grace and the loop stuck for 3 s, the wait times out with the state still
  // kRunning, the state becomes kOverdue and overdue runs here; the late Finished then fails its
  // exchange and returns false.
  if (shared->state.compare_exchange_strong(running, StopState::kOverdue)) overdue();
}

}  // namespace

StopWatch::StopWatch(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

int StopWatch::fd() const { return shared_->notify.get(); }

Result<std::unique_ptr<StopWatch>> StopWatch::Start(int source, Duration grace, std::function<void()> overdue) {
  const int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return Fail(ErrnoError(errno, "eventfd"));
  auto shared = std::make_shared<Shared>(efd);
  try {
    // Detached: a process that ends normally must not wait for it.
    std::thread(Watch, source, grace, shared, std::move(overdue)).detach();
  } catch (const std::system_error& err) {
    return Fail(Error(ErrorKind::kOther, std::string("stop watch: ") + err.what()));
  }
  return std::unique_ptr<StopWatch>(new StopWatch(std::move(shared)));
}

bool StopWatch::Finished() {
  StopState running = StopState::kRunning;
  // Only the move from kRunning to kFinished succeeds, so true means the watcher's own exchange
  // will fail and overdue cannot run.
  const bool in_time = shared_->state.compare_exchange_strong(running, StopState::kFinished);
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->finished_cv.notify_all();
  return in_time;
}

namespace {

void LogHangups(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    signalfd_siginfo info;
    // Each read takes one pending SIGHUP, and several SIGHUPs sent before it are taken merge into
    // one line. A failed read, such as EAGAIN, just polls again.
    if (read(fd, &info, sizeof info) == sizeof info) LogLine(kHangupLine);
  }
}

}  // namespace

void IgnoreStraySignals() {
  for (int signal : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Dispositions are process-wide, so threads started later are covered too.
    sigaction(signal, &ignore, nullptr);
  }
  sigset_t hangup = HangupSet();
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
}

Status WatchHangups() {
  sigset_t hangup = HangupSet();
  const int fd = signalfd(-1, &hangup, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return Fail(ErrnoError(errno, "signalfd"));
  try {
    // Detached, and its descriptor kept open: it lasts as long as the process.
    std::thread(LogHangups, fd).detach();
  } catch (const std::system_error& err) {
    close(fd);
    return Fail(Error(ErrorKind::kOther, std::string("hangup watch: ") + err.what()));
  }
  return {};
}

}  // namespace agent
