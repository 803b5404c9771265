// The line the redaction rules read: quote positions indexed once, and the
// extent of words and of shell values.
#include <algorithm>

#include "redact_scan.h"

namespace agent::redaction {

namespace {

// "$(...)" and "${...}" longer than this are taken literally, which bounds
// the look-ahead of one value and keeps a line of unclosed groups linear.
constexpr std::size_t kGroupLimit = 1024;

}  // namespace

Line::Line(std::string_view t) : text(t) {
  std::size_t backslashes = 0;
  std::size_t word = std::string_view::npos;  // where the current word began
  for (std::size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\'') singles_.push_back(i);
    if (c == '"' && backslashes % 2 == 0) doubles_.push_back(i);
    backslashes = c == '\\' ? backslashes + 1 : 0;
    if (isBlank(c) && word != std::string_view::npos) {
      words.push_back(Word{word, i});
      word = std::string_view::npos;
    } else if (!isBlank(c) && word == std::string_view::npos) {
      word = i;
    }
  }
  if (word != std::string_view::npos) words.push_back(Word{word, text.size()});
}

std::size_t Line::closingQuote(std::size_t open) const {
  const std::vector<std::size_t>& quotes = text[open] == '\'' ? singles_ : doubles_;
  auto next = std::upper_bound(quotes.begin(), quotes.end(), open);
  return next == quotes.end() ? std::string_view::npos : *next;
}

std::size_t Line::wordEnd(std::size_t begin) const {
  std::size_t i = begin;
  while (i < text.size() && !isBlank(text[i])) i++;
  return i;
}

std::size_t Line::groupEnd(std::size_t open) const {
  const char opener = text[open];
  const char closer = opener == '(' ? ')' : '}';
  int depth = 0;
  std::size_t stop = std::min(text.size(), open + kGroupLimit);
  for (std::size_t i = open; i < stop; i++) {
    if (text[i] == opener) depth++;
    if (text[i] == closer && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

std::size_t Line::valueEnd(std::size_t begin) const {
  std::size_t i = begin;
  while (i < text.size() && !isBlank(text[i])) {
    char c = text[i];
    if (c == '\\') {
      i = std::min(text.size(), i + 2);
    } else if (c == '$' && i + 1 < text.size() && (text[i + 1] == '(' || text[i + 1] == '{')) {
      std::size_t end = groupEnd(i + 1);
      i = end == std::string_view::npos ? i + 1 : end;
    } else if (isQuote(c)) {
      // Quotes met here open: those opened inside the value were skipped.
      bool endsWord = i + 1 == text.size() || isBlank(text[i + 1]);
      if (i != begin && endsWord) break;
      std::size_t close = closingQuote(i);
      i = close == std::string_view::npos ? i + 1 : close + 1;
    } else {
      i++;
    }
  }
  return i;
}

void hideValue(const Line& line, std::size_t begin, std::size_t end, Spans& out) {
  std::string_view value = line.text.substr(begin, end - begin);
  if (value.empty() || value == "-" || value == "stdin" || value == "''" || value == "\"\"") return;
  for (std::string_view source : {"env:", "file:", "fd:"}) {
    if (value.starts_with(source)) return;
  }
  if (value.starts_with("pass:")) begin += 5;
  if (begin < end) out.push_back(Span{begin, end});
}

}  // namespace agent::redaction
