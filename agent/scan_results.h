// What the background scans publish for the run loop: the setuid list, the
// web-root walk with the changes it found, and which scans did not finish. The
// scans write it on the scan worker and the loop reads it on its own thread,
// so every member sits behind one mutex and every read hands out a copy.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "inventory_diff.h"
#include "inventory_setuid.h"
#include "inventory_webroot.h"
#include "inventory_webroot_state.h"
#include "walk.h"

namespace agent {

// The latest checks that did not finish or were cut, for the checks-skipped list.
struct ScanGaps {
  bool setuidIncomplete = false;  // cut by its budget, or abandoned as stuck
  bool webIncomplete = false;
  std::size_t setuidCut = 0;  // lines the latest setuid list left out
  std::size_t webCut = 0;     // paths left out of the pending web-root change lists
};

// What the background scans publish for the run loop: written on the scan worker, read on the
// loop's thread, all under one mutex.
class ScanResults {
 public:
  // webStatePath: where the web-root walk is kept between runs ("" never persists).
  explicit ScanResults(std::string webStatePath);
  ScanResults(const ScanResults&) = delete;
  ScanResults& operator=(const ScanResults&) = delete;

  // The three short reads.
  StringList Setuid() const;                  // null until the first setuid scan has finished
  std::optional<WebRootOut> WebRoot() const;  // summary of the latest walk
  ScanGaps Gaps() const;

  // Publishing, from the scan worker. Each takes the finished scan and the
  // watch it ran under, and changes nothing when the watcher abandoned the
  // scan as stuck first; without a watch the scan always counts as finished.
  //
  // The setuid list as the inventory carries it: scan.lines sorted and cut
  // already, scan.unfinished the roots the budget cut (the scan is then
  // incomplete), scan.cut the lines left out. Logs a cut walk or list.
  void PublishSetuid(SetuidScan scan, WalkWatch* watch = nullptr);
  // A walk of the roots (as configured): compared with the previous walk, or
  // the state loaded at start, its changes added to those pending. With
  // persist the walk is written to the state file, unless changes not yet in
  // a safe report would be hidden from the next start by that.
  void PublishWebWalk(WebScan scan, const std::vector<std::string>& roots, bool persist, WalkWatch* watch = nullptr);
  // The scan of that kind was abandoned: incomplete until one finishes.
  void MarkStuck(bool web);

  // The outbox's side. Takes the changes found since the last event report,
  // for the next one.
  std::optional<WebChanges> TakeWebChanges();
  // The report carrying the changes taken is safe (spooled or delivered):
  // writes the walk they came from to the state file.
  void SaveWebState();
  // Loads the state saved by an earlier run, so that the first walk compares with it.
  void LoadWebState();

  // For tests: the changes pending, without taking them.
  std::optional<WebChanges> PendingWebChanges() const;
  // For tests: the walk the next one is compared with.
  std::optional<WebState> LatestWalk() const;

 private:
  void writeWebState(const std::string& json);  // mu_ held

  const std::string statePath_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  StringList setuid_;
  std::optional<WebRootOut> web_;
  std::optional<WebState> webPrev_;  // the latest walk, or the state loaded at start
  std::optional<WebChanges> webPend_;
  // The walk whose changes went into the latest event report, in the state
  // file's form, until SaveWebState writes it. While it or webPend_ exists the
  // state file stays behind the latest walk, so that a restart finds the
  // changes not yet safely reported once more.
  std::optional<std::string> webUnsaved_;
  ScanGaps gaps_;
};

}  // namespace agent
