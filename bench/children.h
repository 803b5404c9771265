// Extra processes for benchmarks that measure work per process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <vector>

namespace bench {

// count children that each run setup(i) and then wait, until the object goes
// away; they die with the benchmark too. Measuring starts once every child
// has finished its setup.
class Children {
 public:
  explicit Children(
      int count, const std::function<void(int)>& setup = [](int) {}) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) std::abort();
    const pid_t parent = getpid();
    for (int i = 0; i < count; i++) {
      pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        setup(i);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        while (true) pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
    close(ready[1]);
    char buf[256];
    for (std::size_t got = 0; got < pids_.size();) {
      ssize_t n = read(ready[0], buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    close(ready[0]);
  }
  ~Children() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

 private:
  std::vector<pid_t> pids_;
};

}  // namespace bench
