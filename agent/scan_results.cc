// The scans' results under one lock. A scan's walk runs without it; only the
// publishing step takes it, and it also settles whether the watcher abandoned
// the scan, so an abandoned scan can never overwrite a later one's result.
#include "scan_results.h"

#include <sys/types.h>

#include <utility>

#include "clock.h"
#include "inventory_cap.h"
#include "log.h"
#include "state_files.h"
#include "text.h"

namespace agent {
namespace {

constexpr mode_t kWebStateMode = 0600;

// Whether the scan may be published: nothing watched it, or it finished before the watcher gave up.
bool finished(WalkWatch* watch) { return watch == nullptr || watch->Finish(); }

}  // namespace

ScanResults::ScanResults(std::string webStatePath) : statePath_(std::move(webStatePath)) {}

StringList ScanResults::Setuid() const {
  std::lock_guard<std::mutex> lock(mu_);
  return setuid_;
}

std::optional<WebRootOut> ScanResults::WebRoot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return web_;
}

ScanGaps ScanResults::Gaps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return gaps_;
}

void ScanResults::PublishSetuid(SetuidScan scan, WalkWatch* watch) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!finished(watch)) return;  // abandoned as stuck: the previous list stays
  setuid_ = std::move(scan.lines);
  gaps_.setuidIncomplete = !scan.unfinished.empty();
  gaps_.setuidCut = scan.cut;
  if (gaps_.setuidIncomplete) LogLine("setuid scan cut at its entry budget, not finished: " + Join(scan.unfinished));
  if (scan.cut > 0) LogListCut("setuid list", kMaxSetuidLines, scan.cut);
}

void ScanResults::PublishWebWalk(WebScan scan, const std::vector<std::string>& roots, bool persist, WalkWatch* watch) {
  std::lock_guard<std::mutex> lock(mu_);
  // Abandoned as stuck: the earlier walk and the pending changes stay.
  if (!finished(watch)) return;
  gaps_.webIncomplete = false;
  WebRootOut summary;
  summary.Roots = roots;
  summary.Files = static_cast<int64_t>(scan.state.size());
  summary.LastScan = Instant::Now().UnixSeconds();
  if (webPrev_) {
    WebChanges changes = DiffWebRoots(*webPrev_, scan.state, kWebListLimit);
    changes.Truncated = scan.truncated;
    if (!changes.Empty()) webPend_ = mergeWeb(webPend_, changes);
  } else {
    summary.Baseline = true;
  }
  web_ = std::move(summary);
  webPrev_ = std::move(scan.state);  // frees the previous walk
  // Said until the next walk, so that the rollup after the event report
  // carrying the changes still names the cut.
  gaps_.webCut = webPend_ ? static_cast<std::size_t>(webPend_->Cut) : 0;
  if (gaps_.webCut > 0) LogListCut("web-root change lists", kWebListLimit, gaps_.webCut, " each");

  // Changes not yet in a safe report keep the older state on disk: saving
  // this walk now would hide them from the next start.
  if (!persist || webPend_ || webUnsaved_) return;
  writeWebState(EncodeWebState(*webPrev_));
}

void ScanResults::MarkStuck(bool web) {
  std::lock_guard<std::mutex> lock(mu_);
  (web ? gaps_.webIncomplete : gaps_.setuidIncomplete) = true;
}

std::optional<WebChanges> ScanResults::TakeWebChanges() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<WebChanges> taken = std::move(webPend_);
  webPend_.reset();
  if (taken && webPrev_) webUnsaved_ = EncodeWebState(*webPrev_);
  return taken;
}

void ScanResults::SaveWebState() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!webUnsaved_) return;
  writeWebState(*webUnsaved_);
  webUnsaved_.reset();
}

void ScanResults::writeWebState(const std::string& json) {
  // A failed write is tried again after the next walk.
  if (!statePath_.empty() && !json.empty()) (void)writeFileAtomic(statePath_, json, kWebStateMode);
}

void ScanResults::LoadWebState() {
  if (statePath_.empty()) return;
  std::optional<WebState> state;
  {
    std::optional<std::string> content = ReadStateFile(statePath_);
    if (!content) return;
    state = DecodeWebState(*content);
  }
  if (!state) return;
  std::lock_guard<std::mutex> lock(mu_);
  webPrev_ = std::move(state);
}

std::optional<WebChanges> ScanResults::PendingWebChanges() const {
  std::lock_guard<std::mutex> lock(mu_);
  return webPend_;
}

std::optional<WebState> ScanResults::LatestWalk() const {
  std::lock_guard<std::mutex> lock(mu_);
  return webPrev_;
}

}  // namespace agent
