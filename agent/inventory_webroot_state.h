// The fingerprints of one web-root walk, held compactly: the service keeps one
// for up to 20,000 files between walks and two during a walk. Each directory's
// text is stored once; a file is its directory's number, its base name in a
// shared arena and its fingerprint as two integers, in one vector ordered by
// full path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace agent {

// "mtime:size", the form compared and stored.
std::string webFingerprint(int64_t mtime, int64_t size);

class WebState {
 public:
  // One file written out in full, as states are built from and read back in tests.
  struct File {
    std::string path;
    int64_t mtime = 0;  // whole Unix seconds
    int64_t size = 0;   // bytes; -1 for a stored fingerprint that did not parse, which matches nothing

    std::string Fingerprint() const { return webFingerprint(mtime, size); }
  };

  WebState() = default;
  // The files in any order, kept as Sort keeps them.
  explicit WebState(const std::vector<File>& files);

  std::size_t size() const { return entries_.size(); }

  // Adds a file at the end; Sort puts it in its place.
  void Append(std::string_view path, int64_t mtime, int64_t size);
  // Orders the files by the bytes of their paths; of files with the same
  // path only the last appended stays.
  void Sort();
  // The position of path among the first n files, which Sort has ordered.
  std::optional<std::size_t> Find(std::string_view path, std::size_t n) const;
  void SetFingerprint(std::size_t i, int64_t mtime, int64_t size);
  // Gives back the spare room of growth and the directory index, once built.
  void Compact();

  // The file at position i, in full.
  File at(std::size_t i) const;
  // Replaces out with the path of file i; a reused buffer spares an
  // allocation per file in the passes over the whole state.
  void PathInto(std::size_t i, std::string& out) const;
  std::string Fingerprint(std::size_t i) const;
  bool SameFingerprint(std::size_t i, const WebState& other, std::size_t j) const;
  // <0, 0 or >0 as the path of file i is before, equal to or after the path
  // of other's file j in byte order.
  int ComparePath(std::size_t i, const WebState& other, std::size_t j) const;

 private:
  // Text in text_. No path reaches 4 GiB, so 32 bits hold a length.
  struct Piece {
    std::size_t offset = 0;
    uint32_t length = 0;
  };
  // 32 bytes; the base name's piece is spelt out so that no padding is left.
  struct Entry {
    std::size_t nameOffset = 0;  // the base name: what follows the directory's text
    uint32_t nameLength = 0;
    uint32_t dir = 0;  // in dirs_
    int64_t mtime = 0;
    int64_t size = 0;
  };

  // Unchecked: every piece was stored in text_, and the comparisons of a sort
  // and a merge call this millions of times.
  std::string_view text(std::size_t offset, uint32_t length) const {
    return std::string_view(text_.data() + offset, length);
  }
  std::string_view dirOf(const Entry& entry) const { return text(dirs_[entry.dir].offset, dirs_[entry.dir].length); }
  std::string_view nameOf(const Entry& entry) const { return text(entry.nameOffset, entry.nameLength); }
  Piece store(std::string_view text);
  uint32_t internDir(std::string_view dir);
  int compareEntries(const Entry& a, const WebState& other, const Entry& b) const;

  std::string text_;         // directory texts and base names, back to back
  std::vector<Piece> dirs_;  // each up to and including its last '/', or empty for a path without one
  std::vector<Entry> entries_;
  // Directories by the hash of their text, while the state is built. Numbers
  // only, so the state stays movable while the arena grows.
  std::unordered_multimap<std::size_t, uint32_t> dirsByHash_;
};

}  // namespace agent
