// The setuid scan walks each program and temporary directory once, reading
// metadata only for regular files, and stops at an entry budget so that a tree
// of any size costs a bounded amount of work.
#include "security_setuid.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "collector.h"
#include "fs.h"
#include "inventory.h"
#include "walk.h"

namespace agent {
namespace {

// Directories whose path below the root holds more "/" than this are not entered.
constexpr std::size_t kMaxSlashes = 8;

std::string setuidLine(const std::string& path, const FileInfo& info) {
  char tail[32];
  std::snprintf(tail, sizeof tail, " %04o uid=%u", static_cast<unsigned>(info.mode & 07777),
                static_cast<unsigned>(info.uid));
  return path + tail;
}

}  // namespace

std::vector<std::string> ScanSetuid(const std::vector<std::string>& roots, std::size_t max_entries) {
  std::vector<std::string> lines;
  std::vector<std::string> walked;
  std::size_t count = 0;
  for (const std::string& root : roots) {
    auto resolved = RealPath(root);
    if (!resolved) continue;
    if (std::find(walked.begin(), walked.end(), *resolved) != walked.end()) continue;
    walked.push_back(*resolved);
    const std::size_t root_len = resolved->size();
    bool finished = Walk(*resolved, [&](const WalkEntry& e) {
      if (e.error != nullptr) return e.type == FileType::kDirectory ? WalkStep::kSkip : WalkStep::kContinue;
      if (++count > max_entries) return WalkStep::kStop;
      if (e.type == FileType::kDirectory) {
        std::string_view below = std::string_view(e.path).substr(root_len);
        return std::count(below.begin(), below.end(), '/') > static_cast<std::ptrdiff_t>(kMaxSlashes)
                   ? WalkStep::kSkip
                   : WalkStep::kContinue;
      }
      if (e.type != FileType::kRegular) return WalkStep::kContinue;
      auto info = LstatAt(e);
      if (info && (info->mode & (S_ISUID | S_ISGID)) != 0) lines.push_back(setuidLine(e.path, *info));
      return WalkStep::kContinue;
    });
    if (!finished) break;
  }
  std::sort(lines.begin(), lines.end());
  // One resolved root inside another (a root linked into another's tree)
  // would list the same files twice.
  return dedupSorted(std::move(lines));
}

void scanSetuidInto(Collector& c, const std::vector<std::string>& roots, std::size_t max_entries) {
  std::vector<std::string> lines = ScanSetuid(roots, max_entries);
  if (lines.size() > kMaxSetuidLines) {
    lines.resize(kMaxSetuidLines);
    lines.shrink_to_fit();  // the list is kept until the next scan, hours later
  }
  std::lock_guard<std::mutex> lock(c.mu);
  c.setuid = std::move(lines);
}

void Collector::ScanSetuidNow() {
  scanSetuidInto(*this, std::vector<std::string>(setuidRoots.begin(), setuidRoots.end()), kSetuidBudget);
}

}  // namespace agent
