/*
 * Exercises the process sampler, the passwd-backed user cache, TopBy and Proc::Reported against a
 * fake proc tree that FakeProc writes into a TempDir. A sampler gets a proc root and a shared
 * UserCache, and each Sample(Instant) returns Proc records ordered by PID compared as strings. CPU
 * shares are measured against the previous successful sample of the same sampler, using the
 * monotonic reading of the Instant. UserCache reloads its file only when the modification time
 * changes. TopBy and Reported hand back copies whose command line is redacted and cut, leaving the
 * caller's records as they were.
 */
#include "procs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clock.h"
#include "fs.h"
#include "test_support.h"
#include "text.h"

namespace agent {
namespace {

using ::agent::testing::FakeProc;
using ::agent::testing::TempDir;
using ::testing::ElementsAre;

// Two accounts, so uid 0 resolves to root and 65534 to nobody. Any other uid is expected back as
// its number.
constexpr char kPasswd[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";

// Flag strings from FakeProc. Processes written with kKernelFlags are expected to come back marked
// as kernel threads, and those with kUserFlags are not.
constexpr const char* kUserFlags = FakeProc::kUserFlags;
constexpr const char* kKernelFlags = FakeProc::kKernelFlags;

// Keys the sample by PID so tests can look records up. operator[] on a PID that is absent silently
// yields a default Proc, which is why tests that need the entry to exist assert contains() first.
std::map<int, Proc> ByPID(const std::vector<Proc>& procs) {
  std::map<int, Proc> out;
  for (const Proc& p : procs) out[p.PID] = p;
  return out;
}

// Keeps the sampler's order, so ordering checks can compare the result directly.
std::vector<int> PIDs(const std::vector<Proc>& procs) {
  std::vector<int> out;
  for (const Proc& p : procs) out.push_back(p.PID);
  return out;
}

// Instants with both readings; the wall clock runs backwards on purpose so
// that only the monotonic reading gives the right interval.
Instant At(int64_t seconds) { return Instant{(1'000'000 - seconds) * kSecond, (10 + seconds) * kSecond}; }

// --- ProcSampler ---

// A process tree with the shapes the sampler meets: user processes, kernel
// threads, entries that are no process, a vanished process, and command lines
// that are empty, long, broken or no regular file.
class ProcSamplerTest : public ::testing::Test {
 protected:
  // The cache is built on the fake passwd before any process is written, and every test shares
  // this tree.
  void SetUp() override {
    dir_.Write("passwd", kPasswd);
    users_ = NewUserCache(dir_.Path("passwd"));

    // The explicit length is needed: built from the literal alone, the string would stop at its
    // first NUL and lose the separators.
    Process(1, "systemd", 0, std::string("/sbin/init\0splash\0", 18), "/usr/lib/systemd/systemd");
    Process(2, "kthreadd", 0, "", "", kKernelFlags);
    // A kernel thread given a cmdline and an exe path that the sampler is expected never to
    // report.
    Process(10, "kworker/0:1-events", 2, "kworker\0", "/should/not/be/read", kKernelFlags);
    // The double NUL makes an empty middle argument, and the exe link text carries the kernel's "
    // (deleted)" suffix.
    Process(9, "tmux: server", 1, std::string("tmux\0\0new\0", 10), "/usr/bin/tmux (deleted)");
    // 10,000 bytes, longer than the 4096-byte cmdline limit checked below.
    Process(42, "java", 1, std::string(10'000, 'x'), "/usr/bin/java");
    // The literal is split because a hex escape swallows every hex digit that follows it, so
    // "\xfeb" would be one escape, not "\xfe" then "b". The empty exe is expected to leave
    // exeKnown false.
    Process(43,
            "\xff\xfe"
            "bad",
            1, std::string("a\0b\0\0", 5), "");
    Process(44, "piped", 1, "", "/usr/bin/piped");
    // The cmdline file is swapped for a FIFO with no writer, so a blocking open or read would hang
    // the test.
    std::filesystem::remove(dir_.Path("proc/44/cmdline"));
    ASSERT_EQ(mkfifo(dir_.Path("proc/44/cmdline").c_str(), 0644), 0);
    // A process whose cmdline file is gone must still be listed, with an empty Cmd.
    Process(45, "zombie", 1, "", "");
    std::filesystem::remove(dir_.Path("proc/45/cmdline"));

    // Each of these entries must be left out of the sample: a directory with no stat, a stat that
    // does not parse, pid 0, a non-numeric name, and a self link that would list pid 1 twice.
    dir_.Mkdir("proc/100");                                                   // vanished between listing and reading
    dir_.Write("proc/101/stat", "101 garbage\n");                             // unparsable
    dir_.Write("proc/0/stat", FakeProc::StatLine(0, "zero", 0, 0, 0, 0, 0));  // no process has pid 0
    dir_.Write("proc/net/stat", FakeProc::StatLine(7, "net", 0, 0, 0, 0, 0));
    dir_.Symlink("1", "proc/self");
    dir_.Write("proc/uptime", "1.0 1.0\n");
  }

  // Every fake process gets startTime 1000 + pid, which is how init's 1001 below is derived.
  void Process(int pid, std::string_view name, int ppid, std::string_view cmdline, std::string_view exe,
               std::string_view flags = kUserFlags) {
    proc_.Process(pid, name, ppid, cmdline, exe, flags, 1000 + static_cast<uint64_t>(pid));
  }

  // Each call builds a new sampler with no earlier sample, so every CPU share in its first result
  // is 0.
  std::unique_ptr<ProcSampler> Sampler() { return NewProcSampler(dir_.Path("proc"), users_); }

  // Declaration order matters: proc_ is constructed from dir_, so dir_ must come first.
  TempDir dir_;
  FakeProc proc_{dir_};
  std::shared_ptr<UserCache> users_;
};

TEST_F(ProcSamplerTest, ReadsEveryProcessInNameOrder) {
  // Comparing as strings puts "10" before "2" and "9" after "45".
  std::vector<Proc> procs = Sampler()->Sample(At(0));
  // Names compared as strings; 0, 100, 101 and the other entries are not there.
  EXPECT_THAT(PIDs(procs), ElementsAre(1, 10, 2, 42, 43, 44, 45, 9));

  std::map<int, Proc> by = ByPID(procs);
  const Proc& init = by[1];
  EXPECT_EQ(init.Name, "systemd");
  EXPECT_EQ(init.User, "root");
  EXPECT_EQ(init.uid, 0);
  EXPECT_EQ(init.Exe, "/usr/lib/systemd/systemd");
  EXPECT_TRUE(init.exeKnown);
  EXPECT_EQ(init.Cmd, "/sbin/init splash");
  EXPECT_EQ(init.argv0, "/sbin/init");
  // RSS is expected in bytes, as a page count times the system page size.
  EXPECT_EQ(init.RSS, 3 * sysconf(_SC_PAGESIZE));
  EXPECT_EQ(init.startTime, 1001u);
  EXPECT_FALSE(init.kernel);
  // This is the first sample of a new sampler, so there is no baseline to measure against.
  EXPECT_EQ(init.CPU, 0);

  for (int pid : {2, 10}) {
    SCOPED_TRACE(pid);
    const Proc& k = by[pid];
    EXPECT_TRUE(k.kernel);
    EXPECT_EQ(k.Exe, "");
    EXPECT_FALSE(k.exeKnown);
    EXPECT_EQ(k.Cmd, "");
    EXPECT_EQ(k.argv0, "");
    EXPECT_EQ(k.User, "root");
    EXPECT_EQ(k.RSS, 3 * sysconf(_SC_PAGESIZE));
  }
  EXPECT_EQ(by[10].Name, "kworker/0:1-events");

  // Empty arguments keep their blanks; the kernel's link text stays as it is.
  EXPECT_EQ(by[9].Name, "tmux: server");
  // The empty argument between "tmux" and "new" shows up as a second blank.
  EXPECT_EQ(by[9].Cmd, "tmux  new");
  EXPECT_EQ(by[9].argv0, "tmux");
  EXPECT_EQ(by[9].Exe, "/usr/bin/tmux (deleted)");

  // The cmdline read stops at 4096 bytes, and argv0 is cut with it because the text contains no
  // NUL.
  EXPECT_EQ(by[42].Cmd, std::string(4096, 'x'));
  EXPECT_EQ(by[42].argv0, std::string(4096, 'x'));

  EXPECT_EQ(by[43].Name,
            "\xff\xfe"
            "bad");
  // Trailing NULs are dropped instead of turning into trailing blanks.
  EXPECT_EQ(by[43].Cmd, "a b");
  EXPECT_EQ(by[43].argv0, "a");
  EXPECT_EQ(by[43].Exe, "");
  EXPECT_FALSE(by[43].exeKnown);

  // A named pipe is refused without waiting for a writer.
  EXPECT_EQ(by[44].Cmd, "");
  EXPECT_EQ(by[44].argv0, "");
  // Only the command line is refused; the exe link is still read.
  EXPECT_EQ(by[44].Exe, "/usr/bin/piped");
  EXPECT_TRUE(by[44].exeKnown);

  EXPECT_EQ(by[45].Cmd, "");
}

// Only the kernel's flag makes a kernel thread: inside a PID namespace pid 2
// and its children are the namespace's own programs.
TEST_F(ProcSamplerTest, KernelThreadsByTheirFlag) {
  struct Case {
    const char* name;
    int pid, ppid;
    std::string flags;
    bool kernel;
  };
  // "0x200000" is not decimal, so it does not count. 4297064448 does not fit 32 bits and is not
  // taken as a kernel thread, even though its low bits hold the flag.
  const Case cases[] = {
      {"a child of pid 2 without the flag", 77, 2, kUserFlags, false},
      {"pid 2 without the flag", 2, 1, kUserFlags, false},
      {"pid 2 without a parent or the flag", 2, 0, kUserFlags, false},
      {"a kernel thread", 77, 2, kKernelFlags, true},
      {"the flag alone", 77, 2, "2097152", true},
      {"a malformed flags field", 77, 2, "0x200000", false},
      {"flags past 32 bits", 77, 2, "4297064448", false},  // 2^32 + PF_KTHREAD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same pid's entry, including pid 2, with a fixed startTime of 1000.
    proc_.Process(c.pid, "xmrig", c.ppid, std::string("/tmp/xmrig\0-o\0pool\0", 19), "/tmp/xmrig", c.flags, 1000);

    std::map<int, Proc> by = ByPID(Sampler()->Sample(At(0)));
    ASSERT_TRUE(by.contains(c.pid));
    const Proc& p = by[c.pid];
    EXPECT_EQ(p.kernel, c.kernel);
    // The ppid must come through unchanged whatever the flag says.
    EXPECT_EQ(p.ppid, c.ppid);
    // Kernel threads have neither: what a program has is read.
    EXPECT_EQ(p.exeKnown, !c.kernel);
    EXPECT_EQ(p.Exe, c.kernel ? "" : "/tmp/xmrig");
    EXPECT_EQ(p.Cmd, c.kernel ? "" : "/tmp/xmrig -o pool");
  }
}

TEST_F(ProcSamplerTest, CommandLines) {
  struct Case {
    const char* name;
    std::string cmdline;
    std::string cmd;
    std::string argv0;
  };
  // For "exactly the limit", 4095 bytes plus a NUL is 4096 and fits whole. For "cut inside an
  // argument", the 5002 bytes are read as 'a', NUL and 4094 'z', which renders as "a " followed by
  // 4094 'z'.
  const Case cases[] = {
      {"one argument", std::string("sshd\0", 5), "sshd", "sshd"},
      {"trailing NULs dropped", std::string("a\0b\0\0\0", 6), "a b", "a"},
      {"empty argument in the middle", std::string("a\0\0b\0", 5), "a  b", "a"},
      {"empty first argument", std::string("\0a\0", 3), " a", ""},
      {"no final NUL (rewritten by the process)", "nginx: worker process", "nginx: worker process",
       "nginx: worker process"},
      {"only NULs", std::string("\0\0", 2), "", ""},
      {"empty", "", "", ""},
      {"exactly the limit", std::string(4095, 'y') + '\0', std::string(4095, 'y'), std::string(4095, 'y')},
      {"cut inside an argument", "a" + std::string(1, '\0') + std::string(5000, 'z'), "a " + std::string(4094, 'z'),
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only pid 9's cmdline changes, and a fresh sampler reads it each time.
    dir_.Write("proc/9/cmdline", c.cmdline);
    std::map<int, Proc> by = ByPID(Sampler()->Sample(At(0)));
    EXPECT_EQ(by[9].Cmd, c.cmd);
    EXPECT_EQ(by[9].argv0, c.argv0);
  }
}

TEST_F(ProcSamplerTest, Owner) {
  // Ownership can only be handed to other uids as root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  ASSERT_EQ(chown(dir_.Path("proc/9").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(dir_.Path("proc/42").c_str(), 4242, 4242), 0);
  // A link as the process directory: its target's owner counts.
  dir_.Mkdir("elsewhere");
  dir_.Write("elsewhere/stat", FakeProc::StatLine(77, "linked", 1, 0, 0, 0, 0));
  ASSERT_EQ(chown(dir_.Path("elsewhere").c_str(), 65534, 65534), 0);
  // proc/77 is a link to a directory owned by 65534, and that owner must be the one reported.
  dir_.Symlink(dir_.Path("elsewhere"), "proc/77");

  std::map<int, Proc> by = ByPID(Sampler()->Sample(At(0)));
  EXPECT_EQ(by[9].uid, 65534);
  EXPECT_EQ(by[9].User, "nobody");
  EXPECT_EQ(by[42].uid, 4242);
  // 4242 has no passwd entry, so the name falls back to the number.
  EXPECT_EQ(by[42].User, "4242");
  EXPECT_EQ(by[77].uid, 65534);
  EXPECT_EQ(by[1].User, "root");
}

TEST_F(ProcSamplerTest, CPUShares) {
  // Rewrites a pid's stat with the given tick counters and start time. Pid 2 gets kernel flags and
  // ppid 0 to stand for a kernel thread.
  auto set = [&](int pid, uint64_t utime, uint64_t stime, uint64_t start, int ppid = 1) {
    dir_.Write("proc/" + std::to_string(pid) + "/stat",
               FakeProc::StatLine(pid, "p", ppid, utime, stime, start, 1, pid == 2 ? kKernelFlags : kUserFlags));
  };
  set(2, 0, 100, 7, 0);     // a kernel thread
  set(9, 100, 50, 9);       // a quarter of a core
  set(42, 1000, 1000, 42);  // two full cores
  set(43, 500, 0, 43);      // exits and comes back with the same pid
  set(44, 300, 300, 44);    // counters fall
  set(45, 0, 0, 45);        // idle
  // One sampler is kept across the samples so that each one is measured against the last.
  std::unique_ptr<ProcSampler> sampler = Sampler();

  // With no baseline every share is 0, including pid 42's large counters.
  std::vector<Proc> first = sampler->Sample(At(0));
  ASSERT_FALSE(first.empty());
  for (const Proc& p : first) EXPECT_EQ(p.CPU, 0) << p.PID;

  set(2, 0, 101, 7, 0);
  set(9, 130, 70, 9);
  set(42, 1200, 1200, 42);
  set(43, 600, 0, 4300);
  set(44, 200, 300, 44);
  // Pid 1 is removed and pid 50 is added. The new pid has no earlier counters, so its 900 ticks
  // give a share of 0.
  std::filesystem::remove_all(dir_.Path("proc/1"));                             // exited
  dir_.Write("proc/50/stat", FakeProc::StatLine(50, "new", 1, 900, 0, 50, 1));  // started since
  std::map<int, Proc> second = ByPID(sampler->Sample(At(2)));
  // Over the 2 s between the samples: pid 2 adds 1 tick for 0.5, pid 9 adds 30+20=50 for 25.0, and
  // pid 42 adds 400 for 200.0. These imply 100 ticks per second per core. Pid 43's new start time
  // marks it as a different process, and pid 44's fallen utime gives no share.
  EXPECT_EQ(second[2].CPU, 0.5);
  EXPECT_EQ(second[9].CPU, 25.0);
  EXPECT_EQ(second[42].CPU, 200.0);
  EXPECT_EQ(second[43].CPU, 0);
  EXPECT_EQ(second[44].CPU, 0);
  EXPECT_EQ(second[45].CPU, 0);
  EXPECT_EQ(second[50].CPU, 0);

  // A third of a tick per second rounds to one decimal; the reused pid and
  // the fallen counters now have a baseline of their own.
  set(9, 131, 70, 9);
  set(43, 607, 0, 4300);
  set(44, 210, 300, 44);
  // Over 3 s: pid 9 adds 1 tick (0.33 to 0.3), pid 43 adds 7 (2.33 to 2.3), and pid 44 adds 10
  // (3.33 to 3.3).
  std::map<int, Proc> third = ByPID(sampler->Sample(At(5)));
  EXPECT_EQ(third[9].CPU, 0.3);
  EXPECT_EQ(third[43].CPU, 2.3);
  EXPECT_EQ(third[44].CPU, 3.3);

  // No time passed: no share.
  set(9, 200, 70, 9);
  // The same instant twice gives a zero interval, which yields 0 and no division.
  std::map<int, Proc> same = ByPID(sampler->Sample(At(5)));
  EXPECT_EQ(same[9].CPU, 0);
}

TEST_F(ProcSamplerTest, UnreadableRootKeepsThePreviousSample) {
  std::unique_ptr<ProcSampler> sampler = Sampler();
  dir_.Write("proc/9/stat", FakeProc::StatLine(9, "p", 1, 100, 0, 9, 1));
  ASSERT_FALSE(sampler->Sample(At(0)).empty());

  // With the root gone the sample is empty, and it must not replace the stored baseline.
  std::filesystem::rename(dir_.Path("proc"), dir_.Path("gone"));
  EXPECT_TRUE(sampler->Sample(At(1)).empty());
  std::filesystem::rename(dir_.Path("gone"), dir_.Path("proc"));

  // Measured against the sample at 0 s, not the failed one at 1 s.
  dir_.Write("proc/9/stat", FakeProc::StatLine(9, "p", 1, 140, 0, 9, 1));
  std::map<int, Proc> by = ByPID(sampler->Sample(At(4)));
  // 40 ticks over the 4 s since the good sample give 10.0. Measured from the failed one at 1 s,
  // they would give about 13.3.
  EXPECT_EQ(by[9].CPU, 10.0);
}

TEST_F(ProcSamplerTest, ProcessInUninterruptibleSleepKeepsItsCommandLineUnread) {
  // Its memory map may be locked while a file system hangs: reading would wait with it.
  std::string stat = FakeProc::StatLine(77, "stuck", 1, 10, 5, 1077, 3);
  // The state field changes from S (sleeping) to D (uninterruptible).
  stat.replace(stat.find(") S "), 4, ") D ");
  dir_.Write("proc/77/stat", stat);
  dir_.Write("proc/77/cmdline", std::string("/usr/bin/rsync\0-a\0", 18));
  dir_.Symlink("/usr/bin/rsync", "proc/77/exe");
  std::map<int, Proc> by = ByPID(Sampler()->Sample(At(0)));
  ASSERT_TRUE(by.contains(77));
  EXPECT_EQ(by[77].Name, "stuck");
  // Neither the cmdline nor the exe link of the D-state process is read, though both exist, while
  // other processes are read as usual.
  EXPECT_EQ(by[77].Cmd, "");
  EXPECT_FALSE(by[77].exeKnown);
  EXPECT_EQ(by[1].Cmd, "/sbin/init splash");
}

// Runs against the real /proc and /etc/passwd to find the test's own process.
TEST(ProcSamplerRealTest, FindsThisProcess) {
  std::unique_ptr<ProcSampler> sampler = NewProcSampler("/proc", NewUserCache("/etc/passwd"));
  std::vector<Proc> procs = sampler->Sample(Instant::Now());
  auto self = std::find_if(procs.begin(), procs.end(), [](const Proc& p) { return p.PID == getpid(); });
  ASSERT_NE(self, procs.end());

  Result<std::string> comm = ReadFile("/proc/self/comm");
  ASSERT_TRUE(comm.has_value());
  EXPECT_EQ(self->Name, TrimSpace(*comm));
  EXPECT_FALSE(self->Cmd.empty());
  EXPECT_TRUE(self->exeKnown);
  // The "?" fallback makes a failed readlink fail the comparison instead of matching an empty Exe.
  EXPECT_EQ(self->Exe, ReadLink("/proc/self/exe").value_or("?"));
  EXPECT_GT(self->RSS, 0);
  EXPECT_FALSE(self->kernel);
  EXPECT_EQ(self->uid, static_cast<int>(geteuid()));
  // Outside a PID namespace kthreadd is pid 2, and the kernel marks it.
  for (const Proc& p : procs) {
    if (p.PID == 2 && p.Name == "kthreadd") {
      EXPECT_TRUE(p.kernel);
    }
  }
  EXPECT_TRUE(std::is_sorted(procs.begin(), procs.end(), [](const Proc& a, const Proc& b) {
    return std::to_string(a.PID) < std::to_string(b.PID);
  }));
}

// --- UserCache ---

void SetMtime(const std::string& path, int64_t sec, int64_t nsec) {
  // Sets access and modification time alike. A flag of 0 follows symlinks.
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(UserCacheTest, Names) {
  TempDir dir;
  // The comment line and the entry with a non-numeric uid are skipped. Uid 0 appears twice, and
  // Name gives the first, while All keeps both.
  std::string path = dir.Write("passwd",
                               "# local accounts\n"
                               "root:x:0:0:root:/root:/bin/bash\n"
                               "toor:x:0:0:second root:/root:/bin/sh\n"
                               "bad:x:zero:0::/:/bin/sh\n"
                               "alice:x:1000:1000::/home/alice:/bin/bash\n");
  std::shared_ptr<UserCache> users = NewUserCache(path);
  EXPECT_EQ(users->Name(0), "root");
  EXPECT_EQ(users->Name(1000), "alice");
  EXPECT_EQ(users->Name(4242), "4242");
  // Ids past the int range, as directory services hand out, stay unsigned.
  for (uid_t uid : {2147483647u, 2147483648u, 3000000000u, 4294967294u}) {
    EXPECT_EQ(users->Name(uid), std::to_string(uid));
  }
  std::vector<std::string> names;
  for (const PasswdEntry& e : users->All()) names.push_back(e.Name);
  EXPECT_THAT(names, ElementsAre("root", "toor", "alice"));
}

TEST(UserCacheTest, ReloadsOnANewModificationTime) {
  TempDir dir;
  std::string path = dir.Write("passwd", "root:x:0:0::/root:/bin/sh\n");
  // The time is pinned before the cache loads so later writes can reuse it exactly.
  SetMtime(path, 1'700'000'000, 0);
  std::shared_ptr<UserCache> users = NewUserCache(path);
  EXPECT_EQ(users->Name(0), "root");

  // New content under the old time is not seen.
  dir.Write("passwd", "admin:x:0:0::/root:/bin/sh\nbob:x:1001:1001::/home/bob:/bin/sh\n");
  // Writing the file moves its time, so the old time is restored to hide the new content.
  SetMtime(path, 1'700'000'000, 0);
  EXPECT_EQ(users->Name(0), "root");
  EXPECT_EQ(users->Name(1001), "1001");
  EXPECT_EQ(users->All().size(), 1u);

  // One nanosecond later is a new time.
  SetMtime(path, 1'700'000'000, 1);
  // A 1 ns change in the nanosecond field is enough to trigger a reload.
  EXPECT_EQ(users->Name(0), "admin");
  EXPECT_EQ(users->Name(1001), "bob");

  // A vanished file keeps what was loaded.
  std::filesystem::remove(path);
  EXPECT_EQ(users->Name(1001), "bob");
  EXPECT_EQ(users->All().size(), 2u);
}

TEST(UserCacheTest, MissingFile) {
  TempDir dir;
  std::shared_ptr<UserCache> users = NewUserCache(dir.Path("passwd"));
  EXPECT_EQ(users->Name(0), "0");
  EXPECT_TRUE(users->All().empty());

  // It appears later, even with a time at the epoch.
  std::string path = dir.Write("passwd", "root:x:0:0::/root:/bin/sh\n");
  // A time of 0 still counts as new when nothing was loaded, so the epoch is not mistaken for
  // "already loaded".
  SetMtime(path, 0, 0);
  EXPECT_EQ(users->Name(0), "root");
}

TEST(UserCacheTest, FailedReadIsRetried) {
  TempDir dir;
  // A directory has a modification time but cannot be read as a file.
  std::string path = dir.Mkdir("passwd");
  SetMtime(path, 1'700'000'000, 0);
  std::shared_ptr<UserCache> users = NewUserCache(path);
  EXPECT_EQ(users->Name(0), "0");

  // The same time again: the failed read did not count as a load.
  std::filesystem::remove(path);
  dir.Write("passwd", "root:x:0:0::/root:/bin/sh\n");
  SetMtime(path, 1'700'000'000, 0);
  EXPECT_EQ(users->Name(0), "root");
}

// --- TopBy ---

Proc P(int pid, double cpu, int64_t rss = 0, std::string cmd = "") {
  Proc p;
  p.PID = pid;
  p.Name = "p" + std::to_string(pid);
  p.CPU = cpu;
  p.RSS = rss;
  p.Cmd = std::move(cmd);
  return p;
}

double ByCPU(const Proc& p) { return p.CPU; }
// The RSS byte count is converted to double so one key type serves both orders.
double ByRSS(const Proc& p) { return static_cast<double>(p.RSS); }

TEST(TopByTest, Cases) {
  struct Case {
    const char* name;
    std::vector<Proc> procs;
    std::size_t n;
    std::vector<int> want;
  };
  // Ties go by ascending numeric pid: 9, 3 and 1 share 7, so after 5 (8) come 1 and 3. Unlike the
  // sampler's string order, "all zero" gives 4, 30, 200.
  const Case cases[] = {
      {"empty", {}, 10, {}},
      {"fewer than n, sorted", {P(1, 5), P(2, 50), P(3, 0.5)}, 10, {2, 1, 3}},
      {"cut to n", {P(1, 1), P(2, 2), P(3, 3), P(4, 4)}, 2, {4, 3}},
      {"exactly n", {P(1, 1), P(2, 2)}, 2, {2, 1}},
      {"none wanted", {P(1, 1)}, 0, {}},
      {"ties by pid", {P(9, 7), P(3, 7), P(5, 8), P(1, 7)}, 3, {5, 1, 3}},
      {"all zero", {P(30, 0), P(4, 0), P(200, 0)}, 10, {4, 30, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy is passed so the original cases can show the input was not reordered.
    std::vector<Proc> input = c.procs;
    EXPECT_EQ(PIDs(TopBy(input, c.n, ByCPU)), c.want);
    EXPECT_EQ(PIDs(input), PIDs(c.procs));  // not reordered
  }
}

TEST(TopByTest, ByMemoryInReportedForm) {
  // Ranked by RSS, pids 2 and 3 win. Their copies are redacted ("abc" becomes "***") and cut: 300
  // 'c' become 200 plus an ellipsis.
  std::vector<Proc> procs = {P(1, 90, 10, "mysql -psecret"), P(2, 0, 3000, "app --token abc"),
                             P(3, 0, 2000, std::string(300, 'c'))};
  std::vector<Proc> top = TopBy(procs, 2, ByRSS);
  ASSERT_THAT(PIDs(top), ElementsAre(2, 3));
  EXPECT_EQ(top[0].Cmd, "app --token ***");
  EXPECT_EQ(top[1].Cmd, std::string(200, 'c') + "\u2026");
  // The caller's records stay unredacted.
  EXPECT_EQ(procs[1].Cmd, "app --token abc");
  // Ranked by CPU, pid 1 wins, and its "-psecret" is redacted to "-p***".
  EXPECT_EQ(TopBy(procs, 1, ByCPU)[0].Cmd, "mysql -p***");
}

TEST(TopByTest, PassesTheFormOn) {
  std::vector<Proc> procs = {P(1, 5, 0, "db --password hunter2"), P(2, 9, 0, "app --token abc")};
  procs[0].argv0 = "db";
  procs[1].argv0 = "/opt/app/bin/app";
  // kProgram reports argv0 in place of the full command line.
  std::vector<Proc> top = TopBy(procs, 2, ByCPU, CommandLineForm::kProgram);
  ASSERT_THAT(PIDs(top), ElementsAre(2, 1));
  EXPECT_EQ(top[0].Cmd, "/opt/app/bin/app");
  EXPECT_EQ(top[1].Cmd, "db");
}

// --- Proc::Reported ---

TEST(ReportedTest, Cases) {
  const std::string a199(199, 'a'), a200(200, 'a');
  struct Case {
    const char* name;
    std::string cmd, exe;
    std::string want_cmd, want_exe;
  };
  // Cutting works on bytes with a 200-byte limit. In a199+"é"+"b", byte 200 falls inside "é", so
  // the cut moves back to 199. With 198 'a', the "é" ends at byte 200 and stays whole. The
  // password case redacts first, giving 188+13=201 bytes, and then cuts to " password=**" plus an
  // ellipsis. The 309-byte password line shrinks to 12 bytes and needs no cut.
  const Case cases[] = {
      {"short stays", "nginx -g daemon off;", "/usr/sbin/nginx", "nginx -g daemon off;", "/usr/sbin/nginx"},
      {"200 bytes stay", a200, a200, a200, a200},
      {"201 bytes are cut", a200 + "b", a200 + "b", a200 + "\u2026", a200 + "\u2026"},
      {"cut moves back to a character start", a199 + "\u00e9b", a199 + "\u00e9b", a199 + "\u2026", a199 + "\u2026"},
      {"character ending at the limit stays whole", std::string(198, 'a') + "\u00e9b", "",
       std::string(198, 'a') + "\u00e9\u2026", ""},
      {"redacted before the cut", std::string(188, 'a') + " password=SECRET", "",
       std::string(188, 'a') + " password=**\u2026", ""},
      {"redaction can bring it under the limit", "password=" + std::string(300, 's'), "", "password=***", ""},
      {"executable never redacted", "", "/opt/password=x/bin", "", "/opt/password=x/bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Proc p = P(7, 1.5, 4096, c.cmd);
    p.Exe = c.exe;
    Proc r = p.Reported();
    EXPECT_EQ(r.Cmd, c.want_cmd);
    EXPECT_EQ(r.Exe, c.want_exe);
  }
}

TEST(ReportedTest, ProgramForm) {
  const std::string a200(200, 'a');
  struct Case {
    const char* name;
    std::string cmd, argv0;
    std::string want;
  };
  // An empty argv0 reports nothing, even when later arguments exist.
  const Case cases[] = {
      {"arguments dropped", "/usr/bin/db --password hunter2 --verbose", "/usr/bin/db", "/usr/bin/db"},
      {"empty first argument", " --token abc", "", ""},
      // A title rewritten without NUL separators is all argv0.
      {"argv0 redacted", "app --token abc", "app --token abc", "app --token ***"},
      {"argv0 cut", a200 + "b --x", a200 + "b", a200 + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Proc p = P(7, 1.5, 4096, c.cmd);
    p.argv0 = c.argv0;
    EXPECT_EQ(p.Reported(CommandLineForm::kProgram).Cmd, c.want);
  }
}

TEST(ReportedTest, CopiesEveryOtherField) {
  // Every field is set to a value other than its default so that a field left uncopied would show.
  Proc p = P(7, 1.5, 4096, "db --password=hunter2");
  p.User = "alice";
  p.uid = 1000;
  p.argv0 = "db";
  p.exeKnown = true;
  p.startTime = 99;
  p.kernel = true;
  Proc r = p.Reported();
  EXPECT_EQ(r.PID, 7);
  EXPECT_EQ(r.Name, "p7");
  EXPECT_EQ(r.User, "alice");
  EXPECT_EQ(r.CPU, 1.5);
  EXPECT_EQ(r.RSS, 4096);
  EXPECT_EQ(r.uid, 1000);
  EXPECT_EQ(r.argv0, "db");
  EXPECT_TRUE(r.exeKnown);
  EXPECT_EQ(r.startTime, 99u);
  EXPECT_TRUE(r.kernel);
  EXPECT_EQ(r.Cmd, "db --password=***");
  // The source record keeps its secret, because Reported returns a separate record.
  EXPECT_EQ(p.Cmd, "db --password=hunter2");
}

}  // namespace
}  // namespace agent
