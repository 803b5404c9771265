/*
 * Sets signal handling at start and turns each SIGHUP into a log line. IgnoreStraySignals sets the
 * stray signals to SIG_IGN and blocks SIGHUP. WatchHangups then opens a non-blocking signalfd for
 * that same set and hands it to a detached thread, which polls it and reads the pending signals.
 */
#include "signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "log.h"

namespace agent {
namespace {

sigset_t HangupSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

void LogHangups(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A poll failure other than EINTR ends the thread. The descriptor stays open.
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    signalfd_siginfo info;
    // Only a full siginfo record is logged. A read that finds nothing pending returns without one
    // and is skipped.
    if (read(fd, &info, sizeof info) == sizeof info) LogLine(kHangupLine);
  }
}

}  // namespace

void IgnoreStraySignals() {
  for (int signal : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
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
