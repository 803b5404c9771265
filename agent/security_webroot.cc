/*
 * Web-root functions that return fixed results: no path is watched, scans and diffs come back
 * empty, merging keeps the newer changes, and saved state encodes as "{}" but never decodes.
 */
#include "security_webroot.h"

#include "collector.h"
#include "fs.h"

namespace agent {

// A file's fingerprint joins its modification time and size, so mtime 1700 and size 42 give
// "1700:42"; files matching in both compare equal.
std::string WebState::File::Fingerprint() const { return std::to_string(mtime) + ":" + std::to_string(size); }

bool webWatched(std::string_view) { return false; }
WebScan ScanWebRoots(const std::vector<std::string>&, const std::vector<std::string>&, int64_t) { return {}; }
WebChanges DiffWebRoots(const WebState&, const WebState&, std::size_t) { return {}; }
WebChanges mergeWeb(const std::optional<WebChanges>&, const WebChanges& now) { return now; }
StringList capList(std::vector<std::string> list, std::size_t) { return list; }
std::string EncodeWebState(const WebState&) { return "{}"; }
std::optional<WebState> DecodeWebState(std::string_view) { return std::nullopt; }

void Collector::ScanWebNow(bool) {}
void Collector::LoadWebState() {}
// The state file is webroot.json in the configured state directory.
std::string Collector::webStatePath() const { return JoinPath(cfg.StateDir, "webroot.json"); }

}  // namespace agent
