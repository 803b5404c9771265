// The inventory read from plain files of the host: what both readers share.
// A reader's result, the refusal it logs for a file it will not take, and the
// line and word splitting of the parsers, so that the cron entries and the
// SSH keys split white space and line ends the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// Entries sorted and unique, and the paths the agent was not allowed to read.
struct Readout {
  std::vector<std::string> entries;
  std::vector<std::string> unreadable;
  std::size_t cut = 0;  // entries left out to keep the list within its cap
};

// The byte length of the character at the start of text, and whether it is
// white space. A byte that starts no valid UTF-8 sequence counts alone and is
// not white space.
std::size_t nextChar(std::string_view text, bool& space);

// The pieces of text between runs of Unicode white space.
std::vector<std::string_view> words(std::string_view text);

// The parts from index from on, joined by one space.
std::string joinWords(const std::vector<std::string_view>& parts, std::size_t from = 0);

// Calls f with every line of content: lines end at "\n" and lose one "\r"
// before it.
template <typename F>
void forEachLine(std::string_view content, F&& f) {
  while (!content.empty()) {
    std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
}

// Names a file that is not read for what it is, once in the log; with listed
// set it counts among the paths that could not be read as well.
void refuse(Readout& out, std::string_view what, const std::string& name, std::string_view why, bool listed = true);

}  // namespace agent
