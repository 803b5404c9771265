#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "fs.h"

namespace agent::testing {

TempDir::TempDir() {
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
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view relative) const { return JoinPath(path_, relative); }

std::string TempDir::Write(std::string_view relative, std::string_view content, mode_t mode) const {
  std::string path = Path(relative);
  std::string parent = std::filesystem::path(path).parent_path();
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

int RunUnprivileged(const std::function<int()>& body) {
  if (geteuid() != 0) return body();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    gid_t nogroup = 65534;
    if (setgroups(0, nullptr) != 0 || setresgid(nogroup, nogroup, nogroup) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      _exit(255);
    }
    _exit(body());
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) == 255) return -1;
  return WEXITSTATUS(wstatus);
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env) {
  TempDir io;
  std::string out_path = io.Path("out");
  std::string err_path = io.Path("err");

  std::vector<std::string> argv_storage = {program};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> vars;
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
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ProgramResult result;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return result;
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  result.out = ReadFile(out_path).value_or("");
  result.err = ReadFile(err_path).value_or("");
  return result;
}

}  // namespace agent::testing
