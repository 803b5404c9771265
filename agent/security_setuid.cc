// The setuid scan walks each program and temporary directory once, reading
// metadata only for regular files, and stops at an entry budget so that a tree
// of any size costs a bounded amount of work.
#include "security_setuid.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <set>

#include "collector.h"
#include "fs.h"
#include "inventory.h"
#include "inventory_cap.h"
#include "log.h"
#include "text.h"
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

void scanSetuidInto(Collector& c, const std::vector<std::string>& program_roots,
                    const std::vector<std::string>& temp_roots, std::size_t max_entries, WalkWatch& watch) {
  SetuidScan all = ScanSetuidRoots(program_roots, max_entries, &watch, kMaxSetuidLines);
  for (const std::string& root : temp_roots) {
    SetuidScan one = ScanSetuidRoots({root}, max_entries, &watch, kMaxSetuidLines);
    all.lines.insert(all.lines.end(), one.lines.begin(), one.lines.end());
    all.unfinished.insert(all.unfinished.end(), one.unfinished.begin(), one.unfinished.end());
    all.cut += one.cut;
  }
  std::vector<std::string> lines = dedupSorted(sortedCopy(all.lines));
  if (lines.size() > kMaxSetuidLines) {
    all.cut += lines.size() - kMaxSetuidLines;
    lines.resize(kMaxSetuidLines);
  }
  lines.shrink_to_fit();  // the list is kept until the next scan, hours later

  std::lock_guard<std::mutex> lock(c.mu);
  if (!watch.Finish()) return;  // abandoned as stuck: the previous list stays
  c.setuid = std::move(lines);
  c.setuidIncomplete = !all.unfinished.empty();
  c.setuidCut = all.cut;
  if (c.setuidIncomplete) LogLine("setuid scan cut at its entry budget, not finished: " + Join(all.unfinished));
  if (all.cut > 0) LogListCut("setuid list", kMaxSetuidLines, all.cut);
}

void Collector::ScanSetuidNow(WalkWatch* watch) {
  WalkWatch own;
  if (watch == nullptr) watch = &own;
  watch->skipMounts = RemoteMountPoints(read("self/mountinfo").value_or(""));
  const std::vector<std::string> roots(setuidRoots.begin(), setuidRoots.end());
  const auto temp = roots.end() - kSetuidTempRoots;
  scanSetuidInto(*this, std::vector<std::string>(roots.begin(), temp), std::vector<std::string>(temp, roots.end()),
                 kSetuidBudget, *watch);
}

}  // namespace agent
