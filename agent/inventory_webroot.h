// Web roots: watched files (scripts, pages, server configuration) are
// fingerprinted by modification time and size on each walk, and the walks are
// compared to report files added, changed and removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory_diff.h"
#include "inventory_webroot_state.h"
#include "walk.h"
#include "records.h"

namespace agent {

struct WebScan {
  WebState state;
  bool truncated = false;  // the walk stopped at the file limit
};

inline constexpr std::size_t kWebListLimit = 50;

// Whether a file of this base name is watched: ".htaccess", ".user.ini", or a
// script or page extension compared lower-cased.
bool webWatched(std::string_view name);

// Walks the roots in order without following links, skipping the built-in
// directory names and the excludes (base names or full paths); stops at
// maximum watched files. Reads metadata only.
WebScan ScanWebRoots(const std::vector<std::string>& roots, const std::vector<std::string>& excludes, int64_t maximum,
                     WalkWatch* watch = nullptr);

WebChanges DiffWebRoots(const WebState& previous, const WebState& now, std::size_t limit);

// The pending record with new changes added: sorted unions cut to 50, summed counters.
WebChanges mergeWeb(const std::optional<WebChanges>& pending, const WebChanges& now);

// The first n entries.
StringList capList(std::vector<std::string> list, std::size_t n);

// The state file's form: one compact object of path to fingerprint, paths ascending.
std::string EncodeWebState(const WebState& state);
// None when the text is not an object of string values.
std::optional<WebState> DecodeWebState(std::string_view text);

}  // namespace agent
