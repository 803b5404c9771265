// Helpers shared by the tests: a temporary directory that removes itself and
// builds fixture trees, a fake /proc, a scoped environment variable, standard
// error captured for a scope, programs
// and a receiver to run, the delivery tests' reports and senders, and
// matchers for Result and Error values.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "clock.h"
#include "config.h"
#include "error.h"
#include "messages.h"
#include "procs.h"
#include "status_file.h"

namespace agent {
class Sender;
}

namespace agent::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string Path(std::string_view relative) const;
  // Writes a file below the directory, creating parent directories; returns its path.
  std::string Write(std::string_view relative, std::string_view content, mode_t mode = 0644) const;
  // Creates a directory (and parents) below the directory; returns its path.
  std::string Mkdir(std::string_view relative, mode_t mode = 0755) const;
  // Creates a symbolic link at `relative` pointing to `target`; returns its path.
  std::string Symlink(std::string_view target, std::string_view relative) const;

 private:
  std::string path_;
};

// A fixture tree for the setuid scans, by its resolved path, since the scans
// report resolved paths.
class SetuidTree {
 public:
  std::string Root() const;
  std::string Path(std::string_view rel) const;
  // A file with the given mode, set after creation so that the umask and the
  // kernel's clearing of set-ID bits on write cannot interfere.
  std::string File(std::string_view rel, mode_t mode) const;
  // The scan's line for the file: "path mode uid=N" with this process's user.
  std::string Line(std::string_view rel, std::string_view mode) const;
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// Sets a file's modification time (seconds and nanoseconds) without following links.
void SetMtime(const std::string& path, int64_t sec, long nsec = 0);

// A sampled process with a name, an owner and the kernel-thread mark.
Proc MakeProc(int pid, std::string name, std::string user = "root", bool kernel = false);

// A process tree below dir/root as the kernel shows it: stat lines, command
// lines, exe links and descriptor links, for the samplers and searches to read.
class FakeProc {
 public:
  // The flags field of a user process (PF_RANDOMIZE) and of a kernel thread
  // (PF_KTHREAD, PF_NOFREEZE, PF_FORKNOEXEC), as the kernel writes them.
  static constexpr char kUserFlags[] = "4194304";
  static constexpr char kKernelFlags[] = "2129984";

  explicit FakeProc(const TempDir& dir, std::string root = "proc") : dir_(dir), root_(std::move(root)) {}

  // The tree's path, to hand to what reads it.
  std::string Root() const { return dir_.Path(root_); }
  // A stat line as the kernel writes it, with the fields the sampler reads set.
  static std::string StatLine(int pid, std::string_view name, int ppid, uint64_t utime, uint64_t stime, uint64_t start,
                              int64_t pages, std::string_view flags = kUserFlags);
  // A process with its stat line (10 and 5 ticks of CPU, 3 pages), command
  // line and, unless exe is empty, exe link; it replaces one written before.
  void Process(int pid, std::string_view name, int ppid, std::string_view cmdline, std::string_view exe,
               std::string_view flags, uint64_t start) const;
  // Descriptor fd of pid as a link to target; its fd directory is made when missing.
  void Fd(int pid, std::string_view fd, std::string_view target) const;
  // Descriptor fd of pid as a link to a socket, replacing what was there.
  void Socket(int pid, std::string_view fd, uint64_t inode) const;
  // The path of the process's directory or of a file in it, relative to dir.
  std::string Rel(int pid, std::string_view file = "") const;
  // Removes the process's directory with everything in it.
  void Remove(int pid) const;

 private:
  const TempDir& dir_;
  std::string root_;
};

// Captures standard error from its construction until Text(), or until the
// end of its scope, so that an assertion that returns early never leaves the
// stream captured for the next test.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Ends the capture: what was written since it began. Once only.
  std::string Text();

 private:
  bool running_ = true;
};

// Sets or removes an environment variable for a scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The permission bits of path, 0 when it can't be looked at.
mode_t PermBits(const std::string& path);

// What a finished program wrote and how it ended.
struct ProgramResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs a program to completion with the given arguments (without argv[0]) and
// standard input closed. env holds changes to this process's environment: a
// value sets the variable, nullopt removes it.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env = {});

// A program running in the background, its output going to files; it is
// killed and reaped when the object goes away.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  std::string Out() const;  // standard output so far
  std::string Err() const;  // standard error so far
  // Waits until standard error holds text; false after the timeout (seconds).
  bool WaitForErr(std::string_view text, double timeout_s) const;
  // Sends the signal and waits for the exit; returns the exit status, or -1.
  int Stop(int signal);
  // Sends the signal without waiting.
  void Signal(int signal) const;
  // Whether the program has not ended yet (an ended one is reaped then).
  bool Running();
  pid_t Pid() const { return pid_; }

 private:
  TempDir io_;
  pid_t pid_ = -1;
};

// Polls condition every 20 ms until it holds or timeout_s passed.
bool WaitFor(const std::function<bool()>& condition, double timeout_s);

// The lines of a log or a table, without their line ends; empty lines left out.
std::vector<std::string> Lines(const std::string& text);
// How often needle occurs in text, without overlaps.
int Occurrences(const std::string& text, const std::string& needle);

// The indented JSON documents of a dry run's standard output, each followed by one newline.
std::vector<std::string> JsonDocuments(const std::string& out);

// The content of a gzip stream, or nullopt when it is broken.
std::optional<std::string> Gunzip(std::string_view gz);

// A test certificate authority and a server certificate it signed for
// 127.0.0.1 and localhost, made once per test program with the openssl command.
class TestCA {
 public:
  static const TestCA& Get();

 private:
  // Made before the paths below, which are built from it.
  TempDir dir_;

 public:
  std::string ca_cert, server_cert, server_key;

 private:
  TestCA();
};

// tests/receiver.py on a free loopback port, answering from a script of
// statuses ("200,503,..."; see the script) and logging every request; stopped
// at the end of the scope. With tls it serves the TestCA's certificate.
// In a program built with REPORT_VALIDATOR (those that run the agent), the
// reports received are checked against schema/ when it stops: one that does
// not match fails the test.
class Receiver {
 public:
  explicit Receiver(const std::string& script, bool tls = false, const std::string& delay_s = "1");
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  std::string URL() const;
  // One entry per request answered so far, oldest first: method, path,
  // headers and the gunzipped body.
  std::vector<nlohmann::json> Requests() const;
  // The bodies of the requests, in order.
  std::vector<std::string> Bodies() const;
  bool WaitForRequests(std::size_t n, double timeout_s = 10) const;
  // The report a request carried.
  static nlohmann::json Report(const nlohmann::json& request);
  // For a test that has the agent send bodies of its own making (planted
  // spool files), which no schema describes.
  void SkipReportCheck() { check_reports_ = false; }

 private:
  void CheckReports() const;

  TempDir dir_;
  bool tls_;
  bool check_reports_ = true;
  std::unique_ptr<BackgroundProgram> program_;
  std::string port_;
};

// Runs body as an unprivileged user (uid and gid 65534) in a child process when
// the tests run as root, so that permission checks apply; returns what body
// returned, or -1 when the child could not run it.
int RunUnprivileged(const std::function<int()>& body);
// Compares in the child, where a gtest assertion would go unnoticed, and
// prints what differed: 0 when got equals want, 1 otherwise.
int Same(const std::vector<std::string>& got, const std::vector<std::string>& want, const char* what);
// RunUnprivileged's body runs as another user, so a fixture tree must be open
// to others but for the parts that are meant to be closed.
void OpenToOthers(const TempDir& dir);

// A TCP socket on 127.0.0.1 at a port the kernel picked, listening with the
// backlog when it is above 0 (left unlistening, it refuses every connection
// while no one else can take its port); -1 with errno set when that fails.
int LoopbackSocket(int backlog, int& port);

// A URL on a loopback port nobody listens on.
std::string DeadURL();

// The status record of a service started an hour before now with the default
// heartbeat, whose last report got through two minutes before now.
ServiceStatus StatusRecord(int64_t now);

// ---- The delivery tests' reports and senders ----

inline constexpr Duration kWait = 10 * kSecond;  // bound of WaitIdle; never reached when things work

// A heartbeat with a fixed header, sequence 1.
HeartbeatMsg Heartbeat();
// The heartbeat with another sequence number, its compact JSON and its encoded body.
HeartbeatMsg Numbered(int64_t seq);
std::string JsonOf(int64_t seq);
std::string BodyOf(int64_t seq);
// A configuration that sends to url with the token "tok-123" and keeps its state in state_dir.
Config TestConfig(const std::string& url, const std::string& state_dir);
// The names in the spool directory below state_dir, and the spool name of a time in ns.
std::vector<std::string> SpoolNames(const std::string& state_dir);
std::string SpoolName(int64_t ns);
// A sender whose retries follow at once, for tests that fail on purpose.
std::unique_ptr<Sender> QuickSender(const std::string& url, const std::string& state_dir);

// "" once this program has a mount namespace of its own whose mounts do not
// propagate to the host's, so that a test may mount over host paths; why not
// otherwise. Made once per program, on its first call.
const std::string& PrivateMounts();

// Matches an Error, or a Result/Status holding one, of the given kind.
MATCHER_P(ErrorOfKind, kind, "is an error of the expected kind") {
  if constexpr (std::is_same_v<std::decay_t<arg_type>, Error>) {
    return arg.kind() == kind;
  } else {
    return !arg.has_value() && arg.error().kind() == kind;
  }
}

// Matches an Error, or a Result/Status holding one, whose text equals `text`.
MATCHER_P(ErrorText, text, "is an error with the expected text") {
  if constexpr (std::is_same_v<std::decay_t<arg_type>, Error>) {
    *result_listener << "text is \"" << arg.text() << "\"";
    return arg.text() == text;
  } else {
    if (arg.has_value()) {
      *result_listener << "holds a value";
      return false;
    }
    *result_listener << "text is \"" << arg.error().text() << "\"";
    return arg.error().text() == text;
  }
}

}  // namespace agent::testing
