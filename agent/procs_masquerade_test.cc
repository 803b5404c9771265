#include "procs_masquerade.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace agent {
namespace {

// The kernel threads of one sample of a small virtual server with ZFS and a
// GPU, so that names outside the built-in lists are in it too.
const std::unordered_set<std::string> sampleKernel = {
    "kthreadd",
    "rcu_gp",
    "ksoftirqd/0",
    "migration/0",
    "kswapd0",
    "nvme-wq",
    "card0-crtc0",
    "z_wr_iss",
    "spl_dynamic_t",
    "txg_sync",
    "irq/122-aerdrv",
    "jbd2/nvme0n1p2-",
    "kworker/0:0H-events_highpri",
    "kworker/u4:1-events_unbound",
};

struct Case {
  const char* name;  // the kernel's short name
  const char* argv0;
  const char* exe;    // not looked at, but keeps each row a process one could meet
  const char* match;  // the expected result
};

Proc process(const Case& c) {
  Proc p;
  p.Name = c.name;
  p.argv0 = c.argv0;
  p.Exe = c.exe;
  p.exeKnown = true;
  return p;
}

void expectMatches(const Case& c) {
  SCOPED_TRACE(std::string(c.name) + " | " + c.argv0);
  EXPECT_EQ(MasqueradeMatch(process(c), sampleKernel), c.match);
}

TEST(MasqueradeMatchTest, Imitators) {
  const Case cases[] = {
      // argv0 in brackets, the way ps shows kernel threads
      {"sleep", "[kworker/0:2]", "/usr/bin/sleep", "kworker/0:2"},
      {"kthreadd", "[kthreadd]", "/tmp/.ICE-unix/kthreadd", "kthreadd"},
      {"kworker/u8:2-ev", "[kworker/u8:2-events]", "/dev/shm/.k/kw", "kworker/u8:2-events"},
      {"xmrig", "[kswapd0]", "/var/tmp/.x/xmrig (deleted)", "kswapd0"},
      {"python3", "[watchdog/0]", "/usr/bin/python3.11", "watchdog/0"},
      {"[kworker/1:0H]", "./run", "/home/www/.cache/run", "kworker/1:0H"},  // renamed with prctl
      {"kworkerds", "[kworker/0:1]", "/tmp/kworkerds", "kworker/0:1"},      // the brackets win
      // named exactly like a kernel thread
      {"kswapd0", "./kswapd0", "/tmp/kswapd0", "kswapd0"},
      {"kswapd1", "kswapd1", "/var/tmp/kswapd1", "kswapd1"},
      {"kworker/0:1", "kworker/0:1", "/var/tmp/.kw", "kworker/0:1"},
      {"kworker/3:2H", "/dev/shm/w", "/dev/shm/w", "kworker/3:2H"},
      {"migration/3", "/tmp/m", "/tmp/m", "migration/3"},
      {"ksoftirqd/12", "x", "/tmp/x", "ksoftirqd/12"},
      {"cpuhp/1", "c", "/tmp/c", "cpuhp/1"},
      {"idle_inject/2", "i", "/tmp/i", "idle_inject/2"},
      {"irq/9-acpi", "irq", "/tmp/irq", "irq/9-acpi"},
      {"jbd2/sda1-8", "j", "/tmp/j", "jbd2/sda1-8"},
      {"xfsaild/dm-0", "x", "/tmp/x", "xfsaild/dm-0"},
      {"scsi_eh_0", "s", "/tmp/s", "scsi_eh_0"},
      {"rcu_preempt", "r", "/tmp/r", "rcu_preempt"},
      {"ecryptfs-kthrea", "/tmp/ecryptfs-kthread", "/tmp/ecryptfs-kthread", "ecryptfs-kthrea"},
      {"oom_reaper", "oom_reaper", "/dev/shm/oom_reaper", "oom_reaper"},
      {"netns", "netns", "/var/tmp/netns", "netns"},
      // argv0, whole or its last element, when the short name gives nothing away
      {"bash", "kworker/u16:3", "/usr/bin/bash", "kworker/u16:3"},
      {"perl", "/usr/sbin/kauditd", "/usr/bin/perl", "kauditd"},
      {"a.out", "/dev/shm/.X11/khugepaged", "/dev/shm/.X11/a.out", "khugepaged"},
      // a name that only this sample's kernel threads have
      {"z_wr_iss", "/tmp/z_wr_iss", "/tmp/z_wr_iss", "z_wr_iss"},
      {"php", "card0-crtc0", "/usr/bin/php8.2", "card0-crtc0"},
      // the kernel's own names with a dropper's suffix
      {"kworkerds", "/tmp/kworkerds", "/tmp/kworkerds", "kworker"},
      {"ksoftirqds", "./ksoftirqds", "/var/tmp/ksoftirqds", "ksoftirqd"},
      {"kthreaddk", "/tmp/kthreaddk", "/tmp/kthreaddk (deleted)", "kthreadd"},
      {"kdevtmpfsi", "/tmp/kdevtmpfsi", "/tmp/kdevtmpfsi", "kdevtmpfs"},
      {"kswapd01", "./kswapd01", "/tmp/.ssh/kswapd01", "kswapd0"},
      {"kcompactd01", "kcompactd01", "/tmp/kcompactd01", "kcompactd0"},  // the longest name found
      {"watchdogd", "/usr/bin/watchdogd", "/dev/shm/watchdogd", "watchdogd"},
      {"sh", "/tmp/.font-unix/jbd2x", "/usr/bin/dash", "jbd2"},
  };
  for (const Case& c : cases) expectMatches(c);
}

TEST(MasqueradeMatchTest, UserPrograms) {
  const Case cases[] = {
      {"ksmtuned", "/bin/bash", "/usr/bin/bash", ""},
      {"kerneloops", "/usr/sbin/kerneloops", "/usr/sbin/kerneloops", ""},
      {"kubelet", "/usr/bin/kubelet", "/usr/bin/kubelet", ""},
      {"kube-proxy", "/usr/local/bin/kube-proxy", "/usr/local/bin/kube-proxy", ""},
      {"kded5", "kded5", "/usr/bin/kded5", ""},
      {"kdeconnectd", "/usr/libexec/kdeconnectd", "/usr/libexec/kdeconnectd", ""},
      {"kwin_x11", "/usr/bin/kwin_x11", "/usr/bin/kwin_x11", ""},
      {"watchdog", "/usr/sbin/watchdog", "/usr/sbin/watchdog", ""},
      {"irqbalance", "/usr/sbin/irqbalance", "/usr/sbin/irqbalance", ""},
      {"auditd", "/sbin/auditd", "/usr/sbin/auditd", ""},
      {"systemd-oomd", "/lib/systemd/systemd-oomd", "/usr/lib/systemd/systemd-oomd", ""},
      {"multipathd", "/sbin/multipathd", "/usr/sbin/multipathd", ""},
      {"kthreadpool", "./kthreadpool", "/opt/app/kthreadpool", ""},
      {"kworkerpool", "./kworkerpool", "/opt/app/kworkerpool", ""},  // a longer tail than droppers write
      {"migrate-db", "/srv/app/bin/migrate-db", "/srv/app/bin/migrate-db", ""},
      {"systemd-journal", "/lib/systemd/systemd-journald", "/usr/lib/systemd/systemd-journald", ""},
      {"rcu-tool", "rcu-tool", "/usr/local/bin/rcu-tool", ""},
      {"sshd", "sshd: deploy [priv]", "/usr/sbin/sshd", ""},
      {"sshd", "sshd: root@pts/0", "/usr/sbin/sshd", ""},
      {"nginx", "nginx: worker process", "/usr/sbin/nginx", ""},
      {"php-fpm8.2", "php-fpm: pool www", "/usr/sbin/php-fpm8.2", ""},
      {"postgres", "postgres: 15/main: checkpointer", "/usr/lib/postgresql/15/bin/postgres", ""},
      {"python3", "python3 [worker]", "/usr/bin/python3.11", ""},
      {"celery", "[celeryd: w1@web1:MainProcess] -active- (worker)", "/usr/bin/python3.11", ""},
      {"celery", "[celeryd: w1@web1:ForkPoolWorker-1]", "/usr/bin/python3.11", ""},  // blanks inside
      {"[", "[", "/usr/bin/[", ""},
      {"puma", "puma 6.4.0 (tcp://0.0.0.0:3000) [app]", "/usr/bin/ruby3.1", ""},
      {"mysqld", "/usr/sbin/mysqld", "/usr/sbin/mysqld", ""},
      {"redis-server", "/usr/bin/redis-server 127.0.0.1:6379", "/usr/bin/redis-server", ""},
      {"containerd-shim", "/usr/bin/containerd-shim-runc-v2", "/usr/bin/containerd-shim-runc-v2", ""},
      {"node", "node", "/usr/bin/node", ""},
      {"unattended-upgr", "/usr/bin/python3", "/usr/bin/python3.11", ""},
      {"cron", "/usr/sbin/cron", "/usr/sbin/cron", ""},
      {"ip", "ip", "/usr/bin/ip", ""},                  // "ip netns exec ..."
      {"bash", "./watchdog/run", "/usr/bin/bash", ""},  // a relative path
      {"defunct", "", "", ""},                          // a zombie has no argv0
  };
  for (const Case& c : cases) expectMatches(c);
}

// Where an imitation ends: letter case, the dropper suffix, the shape of the
// per-CPU names and empty brackets.
TEST(MasqueradeMatchTest, Boundaries) {
  const Case cases[] = {
      {"kworkerabc", "kworkerabc", "/tmp/a", "kworker"},  // three letters are a dropper's
      {"kworkerdsx2", "kworkerdsx2", "/tmp/a", ""},       // four are a name of its own
      {"kworkerDS", "kworkerDS", "/tmp/a", ""},           // upper case is no suffix the droppers use
      {"kworker-ds", "kworker-ds", "/tmp/a", ""},
      {"KSWAPD0", "KSWAPD0", "/tmp/a", ""},             // kernel names are lower case
      {"x", "[KWorker/0:1]", "/tmp/a", "KWorker/0:1"},  // brackets count as written
      {"x", "[]", "/tmp/a", ""},
      {"x", "[ ]", "/tmp/a", ""},
      {"x", "[kworker/0:1", "/tmp/a", ""},
      {"watchdog/", "watchdog/", "/tmp/a", ""},  // a per-CPU name needs its number
      {"migration/x", "migration/x", "/tmp/a", ""},
      {"migration/01", "migration/01", "/tmp/a", ""},  // the kernel prints no leading zero
      {"irq/9", "irq/9", "/tmp/a", ""},
      {"scsi_eh_", "scsi_eh_", "/tmp/a", ""},
      {"kworker/", "kworker/", "/tmp/a", ""},
  };
  for (const Case& c : cases) expectMatches(c);
}

// The caller skips kernel threads, but their names are the most exact
// imitations there are, so the flag itself must keep them quiet.
TEST(MasqueradeMatchTest, RealKernelThreads) {
  for (const std::string& name : sampleKernel) {
    SCOPED_TRACE(name);
    Proc p;
    p.Name = name;
    p.kernel = true;
    EXPECT_EQ(MasqueradeMatch(p, sampleKernel), "");
  }
  Proc bracketed;
  bracketed.Name = "kworker/0:1";
  bracketed.argv0 = "[kworker/0:1]";
  bracketed.kernel = true;
  EXPECT_EQ(MasqueradeMatch(bracketed, sampleKernel), "");
}

// Kernel threads have an empty command line, so an empty name can reach the
// sample's set; a process with its arguments wiped must still be judged by
// its short name.
TEST(MasqueradeMatchTest, EmptyNameInSample) {
  Proc wiped;
  wiped.Name = "kworkerds";
  EXPECT_EQ(MasqueradeMatch(wiped, {"", "kthreadd"}), "kworker");
}

}  // namespace
}  // namespace agent
