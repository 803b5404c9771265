// The setuid scan walks each program and temporary directory once, reading
// metadata only for regular files, and stops at an entry budget so that a tree
// of any size costs a bounded amount of work.
#include "inventory_setuid.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>

#include "fs.h"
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

SetuidScan ScanSetuidRoots(const std::vector<std::string>& roots, std::size_t max_entries, WalkWatch* watch,
                           std::size_t max_lines) {
  SetuidScan scan;
  // Sorted and each once, as the result must be; the largest goes when a
  // line more than max_lines comes in.
  std::set<std::string> lines;
  std::vector<std::string> walked;
  std::size_t count = 0;
  bool cut = false;
  for (const std::string& root : roots) {
    if (watch != nullptr) watch->Begin(root);
    auto resolved = RealPath(root);
    if (!resolved) continue;
    if (cut) {
      scan.unfinished.push_back(root);
      continue;
    }
    if (std::find(walked.begin(), walked.end(), *resolved) != walked.end()) continue;
    walked.push_back(*resolved);
    const std::size_t root_len = resolved->size();
    cut = !Walk(*resolved, [&](const WalkEntry& e) {
      if (watch != nullptr && !watch->Visit(e)) return WalkStep::kSkip;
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
      if (info && (info->mode & (S_ISUID | S_ISGID)) != 0) {
        lines.insert(setuidLine(e.path, *info));
        if (lines.size() > max_lines) {
          lines.erase(std::prev(lines.end()));
          scan.cut++;
        }
      }
      return WalkStep::kContinue;
    });
    if (cut) scan.unfinished.push_back(root);
  }
  // A set also lists once the files of one resolved root inside another (a
  // root linked into another's tree).
  scan.lines.assign(std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  return scan;
}

std::vector<std::string> ScanSetuid(const std::vector<std::string>& roots, std::size_t max_entries) {
  return ScanSetuidRoots(roots, max_entries).lines;
}

}  // namespace agent
