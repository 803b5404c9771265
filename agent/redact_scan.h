// What the redaction rules share: the line they read with an index of its
// quotes, the extent of a shell word or value, the test of whether a name
// names a secret, and the rules themselves. Each rule only reports spans of
// the line to hide; redact.cc merges them and writes "***" over each.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "text.h"

namespace agent::redaction {

// [begin, end) of the line, to be replaced by "***".
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};
using Spans = std::vector<Span>;

// The five white-space characters that end a word, as "\s" of the base patterns.
inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
inline bool isQuote(char c) { return c == '\'' || c == '"'; }
// text.h's ASCII tests, by the names the rules read them.
inline bool isAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }
// Letters, digits and the separators of option, variable and property names.
inline bool isNameChar(char c) { return isAlnum(c) || c == '_' || c == '-' || c == '.'; }

// [begin, end) of one word of a line: the text between blanks.
struct Word {
  std::size_t begin = 0, end = 0;
};

// A line with the positions of its quote characters, so that finding the
// close of a quote costs a binary search however many quotes are unmatched,
// and its words.
class Line {
 public:
  explicit Line(std::string_view text);

  std::string_view text;
  std::vector<Word> words;
  std::size_t size() const { return text.size(); }
  char operator[](std::size_t i) const { return text[i]; }

  // The position of the quote that closes the one at `open`, or npos. A
  // double quote preceded by a backslash does not close.
  std::size_t closingQuote(std::size_t open) const;
  // The end of the word that starts at `begin`: the first blank or the end.
  std::size_t wordEnd(std::size_t begin) const;
  // The end of the shell value that starts at `begin`. Quoted parts, "$(...)"
  // and "${...}" may hold blanks; a backslash keeps the next character; a
  // quote that opens nothing but ends the word closes an outer string and is
  // not part of the value.
  std::size_t valueEnd(std::size_t begin) const;

 private:
  std::size_t groupEnd(std::size_t open) const;  // after the ")" or "}" closing "$(" or "${"

  std::vector<std::size_t> singles_;  // positions of "'"
  std::vector<std::size_t> doubles_;  // positions of unescaped '"'
};

// Adds [begin, end) unless it is empty (also as '' or "") or a value that
// only says where the secret comes from ("env:NAME", "file:PATH", "fd:3",
// "stdin", "-"); of a "pass:SECRET" value only the part after "pass:" is added.
void hideValue(const Line& line, std::size_t begin, std::size_t end, Spans& out);

// Hides the values of the cookie pairs "a=1; b=2" that start at `begin`.
void hideCookiePairs(const Line& line, std::size_t begin, Spans& out);

// Whether an option, variable, member or header name names a secret value:
// it holds a secret word as a whole part (parts split at "-", "_", "." and,
// at its end, at a lower-to-upper case step), or a compound such as
// "requirepass", and no part after it makes it the name of where a secret
// is kept ("password-file", "token_url") and none before it makes it a flag
// ("no-password", "ask-pass"). Leading dashes are ignored.
bool SecretName(std::string_view name);

// The rules, each adding the spans it hides.
void findAssignments(const Line& line, Spans& out);    // NAME=value, --name=value
void findSecretOptions(const Line& line, Spans& out);  // --name value, -name value
void findMembers(const Line& line, Spans& out);        // "name": "value", name: value, headers
void findURLCredentials(const Line& line, Spans& out);
void findTokenShapes(const Line& line, Spans& out);
void findPrivateKeyBlocks(const Line& line, Spans& out);
void findWebhookPaths(const Line& line, Spans& out);
void findClientPasswords(const Line& line, Spans& out);  // options of named clients
void findConnectStrings(const Line& line, Spans& out);   // user/password@database and the like

}  // namespace agent::redaction
