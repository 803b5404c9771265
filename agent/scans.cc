// The two background scans, from the mount list to the published result. The
// walks themselves are the inventory_setuid and inventory_webroot units'; what
// is here decides which mounts they pass over and hands their result on.
#include "scans.h"

#include <algorithm>
#include <utility>

#include "disk.h"
#include "fs.h"
#include "inventory_diff.h"
#include "inventory_setuid.h"
#include "inventory_webroot.h"

namespace agent {
namespace {

// The mount points of network and userspace file systems, as proc lists them now.
std::vector<std::string> remoteMounts(const std::string& proc) {
  return RemoteMountPoints(ReadFile(JoinPath(proc, "self/mountinfo")).value_or(""));
}

}  // namespace

void scanSetuidInto(ScanResults& out, const std::vector<std::string>& program_roots,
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
  all.lines = std::move(lines);
  out.PublishSetuid(std::move(all), &watch);
}

void ScanSetuidNow(const std::string& proc, ScanResults& out, WalkWatch* watch) {
  WalkWatch own;
  if (watch == nullptr) watch = &own;
  watch->SetSkipMounts(remoteMounts(proc));
  const std::vector<std::string> roots(setuidRoots.begin(), setuidRoots.end());
  const auto temp = roots.end() - kSetuidTempRoots;
  scanSetuidInto(out, std::vector<std::string>(roots.begin(), temp), std::vector<std::string>(temp, roots.end()),
                 kSetuidBudget, *watch);
}

void ScanWebNow(const Config& cfg, const std::string& proc, ScanResults& out, bool persist, WalkWatch* watch) {
  if (cfg.WebRoots.empty()) return;
  WalkWatch own;
  if (watch == nullptr) watch = &own;
  // A mount configured as a web root is walked, whatever serves it.
  std::vector<std::string> skip = remoteMounts(proc);
  std::erase_if(skip, [&](const std::string& point) {
    return std::find(cfg.WebRoots.begin(), cfg.WebRoots.end(), point) != cfg.WebRoots.end();
  });
  watch->SetSkipMounts(std::move(skip));
  WebScan scan = ScanWebRoots(cfg.WebRoots, cfg.WebRootExclude, cfg.WebRootMaxFiles, watch);
  out.PublishWebWalk(std::move(scan), cfg.WebRoots, persist, watch);
}

}  // namespace agent
