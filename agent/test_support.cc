#include "test_support.h"

#include <stdlib.h>
#include <unistd.h>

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

}  // namespace agent::testing
