/*
 * Helpers shared by the agent's tests. They provide scratch directories that remove themselves,
 * fake proc trees, environment overrides, running a body without root, spawning programs with
 * captured output, a throwaway certificate authority and an HTTP receiver script, and builders for
 * heartbeat messages, configs and status records. Most helpers report trouble with ADD_FAILURE
 * instead of returning an error, so the test carries on and fails at the end. Spawned programs
 * read standard input from /dev/null and write their output to files inside a TempDir, which the
 * caller reads after the process ends or while it still runs.
 */
#include "test_support.h"

#include <fcntl.h>
#include <zlib.h>
#include <signal.h>
#include <grp.h>
#include <spawn.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "fs.h"
#include "sender.h"
#include "text.h"

namespace agent::testing {

// Capture starts here. Text ends it, and the destructor ends it only when Text was never called,
// so it is ended once either way.
StderrCapture::StderrCapture() { ::testing::internal::CaptureStderr(); }

StderrCapture::~StderrCapture() {
  if (running_) (void)::testing::internal::GetCapturedStderr();
}

std::string StderrCapture::Text() {
  running_ = false;
  return ::testing::internal::GetCapturedStderr();
}

TempDir::TempDir() {
  // An empty TMPDIR counts as unset.
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/agent-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern << " failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave unreadable directories behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view relative) const { return JoinPath(path_, relative); }

std::string TempDir::Write(std::string_view relative, std::string_view content, mode_t mode) const {
  std::string path = Path(relative);
  std::string parent = std::filesystem::path(path).parent_path();
  // Parent directories are created first, so a test can write a nested path in one call.
  if (auto made = MkdirAll(parent, 0755); !made) ADD_FAILURE() << made.error().text();
  if (auto written = WriteFile(path, content, mode); !written) ADD_FAILURE() << written.error().text();
  chmod(path.c_str(), mode);  // WriteFile's mode passes through the umask
  return path;
}

std::string TempDir::Mkdir(std::string_view relative, mode_t mode) const {
  std::string path = Path(relative);
  if (auto made = MkdirAll(path, mode); !made) ADD_FAILURE() << made.error().text();
  chmod(path.c_str(), mode);
  return path;
}

std::string TempDir::Symlink(std::string_view target, std::string_view relative) const {
  std::string path = Path(relative);
  std::string parent = std::filesystem::path(path).parent_path();
  if (auto made = MkdirAll(parent, 0755); !made) ADD_FAILURE() << made.error().text();
  if (symlink(std::string(target).c_str(), path.c_str()) != 0) ADD_FAILURE() << "symlink " << path << " failed";
  return path;
}

Proc MakeProc(int pid, std::string name, std::string user, bool kernel) {
  Proc p;
  p.PID = pid;
  p.Name = std::move(name);
  p.User = std::move(user);
  p.kernel = kernel;
  return p;
}

// Symlinks in the temp path are resolved, so the paths built here are the resolved ones.
std::string SetuidTree::Root() const { return RealPath(dir_.path()).value(); }

std::string SetuidTree::Path(std::string_view rel) const { return Root() + "/" + std::string(rel); }

std::string SetuidTree::File(std::string_view rel, mode_t mode) const {
  // Written as 0700 and then set to the requested mode, which may carry setuid or setgid bits.
  std::string path = dir_.Write(rel, "#!/bin/sh\n", 0700);
  chmod(path.c_str(), mode);
  return Path(rel);
}

std::string SetuidTree::Line(std::string_view rel, std::string_view mode) const {
  // The line is the path, the mode text and the effective uid.
  return Path(rel) + " " + std::string(mode) + " uid=" + std::to_string(geteuid());
}

void SetMtime(const std::string& path, int64_t sec, long nsec) {
  // UTIME_OMIT leaves the access time alone, and AT_SYMLINK_NOFOLLOW sets the time of a link
  // itself.
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

mode_t PermBits(const std::string& path) {
  Result<FileInfo> info = Stat(path);
  // 07777 keeps the permission bits together with setuid, setgid and sticky. When stat fails the
  // result is 0.
  return info ? info->mode & 07777 : 0;
}

std::string FakeProc::StatLine(int pid, std::string_view name, int ppid, uint64_t utime, uint64_t stime, uint64_t start,
                               int64_t pages, std::string_view flags) {
  // Fields follow the kernel's order: utime is field 14, stime field 15, the start field 22 and
  // pages field 24. The others are fixed filler.
  return std::to_string(pid) + " (" + std::string(name) + ") S " + std::to_string(ppid) + " 1 1 0 -1 " +
         std::string(flags) + " 100 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) + " 0 0 20 0 1 0 " +
         std::to_string(start) + " 12345678 " + std::to_string(pages) +
         " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
}

std::string FakeProc::Rel(int pid, std::string_view file) const {
  std::string base = root_ + "/" + std::to_string(pid);
  // An empty file name gives the pid's own directory.
  return file.empty() ? base : base + "/" + std::string(file);
}

void FakeProc::Process(int pid, std::string_view name, int ppid, std::string_view cmdline, std::string_view exe,
                       std::string_view flags, uint64_t start) const {
  dir_.Write(Rel(pid, "stat"), StatLine(pid, name, ppid, 10, 5, start, 3, flags));
  dir_.Write(Rel(pid, "cmdline"), cmdline);
  // An earlier exe link is removed first, so Process can run again for the same pid. An empty exe
  // leaves no link at all.
  std::filesystem::remove(dir_.Path(Rel(pid, "exe")));
  if (!exe.empty()) dir_.Symlink(exe, Rel(pid, "exe"));
}

void FakeProc::Fd(int pid, std::string_view fd, std::string_view target) const {
  dir_.Symlink(target, Rel(pid, "fd/" + std::string(fd)));
}

void FakeProc::Socket(int pid, std::string_view fd, uint64_t inode) const {
  const std::string link = Rel(pid, "fd/" + std::string(fd));
  // An earlier link for this fd is removed so the symlink can be made again with a new inode.
  std::filesystem::remove(dir_.Path(link));
  dir_.Symlink("socket:[" + std::to_string(inode) + "]", link);
}

void FakeProc::Remove(int pid) const { std::filesystem::remove_all(dir_.Path(Rel(pid))); }

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // The old value is saved before the change. If there was none, the destructor unsets the
  // variable.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_, old_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

int RunUnprivileged(const std::function<int()>& body) {
  // Without root the body runs in this process. With root it runs in a child that drops
  // supplementary groups, then gid, then uid, each to 65534 for real, effective and saved.
  if (geteuid() != 0) return body();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    gid_t nogroup = 65534;
    if (setgroups(0, nullptr) != 0 || setresgid(nogroup, nogroup, nogroup) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      // 255 is kept for a failed drop, so a body that returns 255 is reported as -1 too.
      _exit(255);
    }
    _exit(body());
  }
  int wstatus = 0;
  // Waiting resumes after a signal interrupts it.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) == 255) return -1;
  return WEXITSTATUS(wstatus);
}

// Returns 1 on a mismatch after printing each line that was got through Quote, and 0 when the
// lines are equal.
int Same(const std::vector<std::string>& got, const std::vector<std::string>& want, const char* what) {
  if (got == want) return 0;
  std::fprintf(stderr, "%s differ; got:\n", what);
  for (const std::string& line : got) std::fprintf(stderr, "  %s\n", Quote(line).c_str());
  return 1;
}

// 0755 lets other users, such as the 65534 user of RunUnprivileged, enter the directory.
void OpenToOthers(const TempDir& dir) { chmod(dir.path().c_str(), 0755); }

namespace {

// Starts the program with standard input closed and its output in two files.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::optional<std::string>>& env, const std::string& out_path,
            const std::string& err_path) {
  // argv[0] is the program path. The char pointers point into argv_storage, which must outlive
  // posix_spawn.
  std::vector<std::string> argv_storage = {program};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> vars;
  // Starts from this process's environment. A value in env overrides a variable and nullopt
  // removes it, and the map keeps the result sorted by name.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::size_t eq = entry.find('=');
    if (eq != std::string_view::npos) vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> env_storage;
  for (const auto& [name, value] : vars) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 0, 1 and 2 are opened in the child before the program starts.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return -1;
  }
  return pid;
}

int Reap(pid_t pid) {
  int wstatus = 0;
  // A signal interrupting the wait is retried, and other errors give -1. A program killed by a
  // signal also gives -1.
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

}  // namespace

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env) {
  // The io directory and its two files are deleted on return, after both have been read.
  TempDir io;
  ProgramResult result;
  pid_t pid = Spawn(program, args, env, io.Path("out"), io.Path("err"));
  // When the spawn fails the result keeps its defaults.
  if (pid < 0) return result;
  result.status = Reap(pid);
  result.out = ReadFile(io.Path("out")).value_or("");
  result.err = ReadFile(io.Path("err")).value_or("");
  return result;
}

BackgroundProgram::BackgroundProgram(const std::string& program, const std::vector<std::string>& args,
                                     const std::map<std::string, std::optional<std::string>>& env) {
  pid_ = Spawn(program, args, env, io_.Path("out"), io_.Path("err"));
}

BackgroundProgram::~BackgroundProgram() {
  // A program still running when the object goes away is killed and reaped.
  if (pid_ > 0) Stop(SIGKILL);
}

std::string BackgroundProgram::Out() const { return ReadFile(io_.Path("out")).value_or(""); }
std::string BackgroundProgram::Err() const { return ReadFile(io_.Path("err")).value_or(""); }

bool BackgroundProgram::WaitForErr(std::string_view text, double timeout_s) const {
  return WaitFor([&] { return Err().find(text) != std::string::npos; }, timeout_s);
}

void BackgroundProgram::Signal(int signal) const {
  if (pid_ > 0) kill(pid_, signal);
}

bool BackgroundProgram::Running() {
  if (pid_ <= 0) return false;
  int wstatus = 0;
  // Only a reaped exit clears pid_. A return of 0 while the program runs, or an error, counts as
  // still running.
  if (waitpid(pid_, &wstatus, WNOHANG) != pid_) return true;
  pid_ = -1;
  return false;
}

int BackgroundProgram::Stop(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  // Returns the exit status, or -1 when the signal ended the program.
  int status = Reap(pid_);
  pid_ = -1;
  return status;
}

std::optional<std::string> Gunzip(std::string_view gz) {
  z_stream zs{};
  // A window of 15 bits plus 16 accepts only gzip framing.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int code = Z_OK;
  // Each pass decodes into buf and appends what it filled. Decoding counts as whole only at the
  // stream's end with no input left, so trailing bytes or a truncated stream give nullopt.
  while (code == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    code = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  const bool whole = code == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

const TestCA& TestCA::Get() {
  // Built on first use and kept for the whole test process, so openssl runs only once.
  static const TestCA made;
  return made;
}

TestCA::TestCA()
    : ca_cert(dir_.Path("ca.pem")), server_cert(dir_.Path("server.pem")), server_key(dir_.Path("server.key")) {
  const std::string ca_key = dir_.Path("ca.key");
  const std::string csr = dir_.Path("server.csr");
  const std::string ext =
      dir_.Write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  // An EC key on prime256v1, written without a passphrase.
  const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  // The key options go right after the subcommand name.
  auto req = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, new_key.begin(), new_key.end());
    return args;
  };
  const std::vector<std::vector<std::string>> steps = {
      req({"req", "-x509", "-keyout", ca_key, "-out", ca_cert, "-days", "2", "-subj", "/CN=agent test CA"}),
      req({"req", "-keyout", server_key, "-out", csr, "-subj", "/CN=127.0.0.1"}),
      {"x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", server_cert, "-days",
       "2", "-extfile", ext},
  };
  for (const auto& step : steps) {
    ProgramResult made = RunProgram("/usr/bin/openssl", step);
    if (made.status != 0) ADD_FAILURE() << "openssl " << step[0] << ": " << made.err;
  }
}

Receiver::Receiver(const std::string& script, bool tls, const std::string& delay_s) : tls_(tls) {
  // The script writes its listening port to the port file, and the constructor learns the port
  // from there.
  std::vector<std::string> args = {RECEIVER_SCRIPT, "--port-file", dir_.Path("port"), "--log", dir_.Path("log"),
                                   "--script",      script,        "--delay",         delay_s};
  if (tls) args.insert(args.end(), {"--tls", TestCA::Get().server_cert, TestCA::Get().server_key});
  program_ = std::make_unique<BackgroundProgram>("/usr/bin/python3", args);
  // Waits up to 10 s for the port file to appear.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir_.Path("port")).has_value(); }, 10)) << program_->Err();
  port_ = TrimSpace(ReadFile(dir_.Path("port")).value_or(""));
}

Receiver::~Receiver() {
  // The receiver stops before the check so that its log is complete.
  program_->Stop(SIGTERM);
  if (check_reports_) CheckReports();
}

void Receiver::CheckReports() const {
#ifdef REPORT_VALIDATOR
  // The validator's exit status when /usr/bin/python3 lacks the jsonschema module.
  constexpr int kNoValidator = 77;
  const std::string log = dir_.Path("log");
  std::error_code ec;
  // A missing or empty log returns early.
  if (std::filesystem::file_size(log, ec) == 0 || ec) return;  // nothing received: no python to start
  ProgramResult checked = RunProgram("/usr/bin/python3", {REPORT_VALIDATOR, "--receiver-log", log});
  if (checked.status == kNoValidator) {
    // told is static, so the notice appears once per test process.
    static bool told = false;
    if (!told) std::cerr << "Reports are not checked against schema/: " << checked.err;
    told = true;
    return;
  }
  if (checked.status != 0) ADD_FAILURE() << "Reports received that schema/ refuses:\n" << checked.out << checked.err;
#endif
}

std::string Receiver::URL() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + port_; }

std::vector<nlohmann::json> Receiver::Requests() const {
  std::vector<nlohmann::json> requests;
  const std::string log = ReadFile(dir_.Path("log")).value_or("");
  LineReader lines(log, 64 << 20);
  std::string_view line;
  while (lines.Next(line)) {
    nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    // Log lines that are not JSON are skipped.
    if (!request.is_discarded()) requests.push_back(std::move(request));
  }
  return requests;
}

std::vector<std::string> Receiver::Bodies() const {
  std::vector<std::string> bodies;
  for (const nlohmann::json& request : Requests()) bodies.push_back(request["body"].get<std::string>());
  return bodies;
}

bool Receiver::WaitForRequests(std::size_t n, double timeout_s) const {
  return WaitFor([&] { return Requests().size() >= n; }, timeout_s);
}

nlohmann::json Receiver::Report(const nlohmann::json& request) {
  return nlohmann::json::parse(request["body"].get<std::string>(), nullptr, false);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits on \n and drops empty lines, so "a\n\nb\n" gives a and b.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes after each match, so matches never overlap: "aa" occurs twice in "aaaa".
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) n++;
  return n;
}

std::vector<std::string> JsonDocuments(const std::string& out) {
  std::vector<std::string> docs;
  std::size_t start = 0;
  while (start < out.size()) {
    // Each document must end with "\n}\n". The substring keeps the closing brace but not its
    // newline, so "{\n}\n" gives "{\n}" and start moves past the newline.
    std::size_t end = out.find("\n}\n", start);
    if (end == std::string::npos) break;
    docs.push_back(out.substr(start, end + 2 - start));
    start = end + 3;
  }
  EXPECT_EQ(start, out.size()) << "trailing output: " << out.substr(start);
  return docs;
}

bool WaitFor(const std::function<bool()>& condition, double timeout_s) {
  // Polls every 20 ms until the timeout runs out, then checks once more.
  for (double waited = 0; waited < timeout_s; waited += 0.02) {
    if (condition()) return true;
    usleep(20'000);
  }
  return condition();
}

int LoopbackSocket(int backlog, int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel pick one, and getsockname reads it back. A backlog of 0 skips listen,
  // leaving the socket bound but not listening.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || (backlog > 0 && listen(fd, backlog) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is saved across close so the caller sees the first failure.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

std::string DeadURL() {
  int port = 0;
  const int fd = LoopbackSocket(0, port);
  if (fd < 0) ADD_FAILURE() << "no loopback port: " << std::strerror(errno);
  // The port was bound and then closed, so for now nothing listens on it.
  close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

HeartbeatMsg Heartbeat() {
  HeartbeatMsg m;
  m.header = Header{1, "heartbeat", 1700000000, 1, "1.4.0"};
  m.DiskMount = "/";
  m.Active = {"memory"};
  return m;
}

HeartbeatMsg Numbered(int64_t seq) {
  HeartbeatMsg m = Heartbeat();
  m.header.Seq = seq;
  return m;
}

std::string JsonOf(int64_t seq) { return *EncodeJSON(Numbered(seq)); }
std::string BodyOf(int64_t seq) { return *Encode(Numbered(seq)); }

Config TestConfig(const std::string& url, const std::string& state_dir) {
  Config cfg = DefaultConfig();
  cfg.Token = "tok-123";
  cfg.URL = url;
  cfg.StateDir = state_dir;
  cfg.path = "/etc/kestrelmoor-agent/agent.conf";
  return cfg;
}

std::vector<std::string> SpoolNames(const std::string& state_dir) {
  std::vector<std::string> names;
  if (Result<std::vector<DirEntry>> entries = ListDir(JoinPath(state_dir, "spool")); entries) {
    for (const DirEntry& e : *entries) names.push_back(e.name);
  }
  return names;
}

std::string SpoolName(int64_t ns) { return std::to_string(ns) + ".json.gz"; }

std::unique_ptr<Sender> QuickSender(const std::string& url, const std::string& state_dir) {
  std::unique_ptr<Sender> sender = NewSender(TestConfig(url, state_dir), "9.9.9");
  // Short retry delays keep the tests quick.
  sender->SetRetryDelays({0, 50 * kMillisecond, 100 * kMillisecond});
  return sender;
}

const std::string& PrivateMounts() {
  // Runs once per process. It moves into a new mount namespace and makes / recursively private, so
  // test mounts do not propagate outside it. An empty string means success.
  static const std::string error = []() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making / private: ") + std::strerror(errno);
    }
    return "";
  }();
  return error;
}

// Every time is a fixed offset from now.
ServiceStatus StatusRecord(int64_t now) {
  ServiceStatus s;
  s.pid = 4242;
  s.procStart = 987654;
  s.version = "1.2.3";
  s.startedAt = now - 3600;
  s.heartbeatS = 300;
  s.writtenAt = now - 20;
  s.lastSampleAt = now - 20;
  s.lastDeliveredAt = now - 120;
  return s;
}

}  // namespace agent::testing
