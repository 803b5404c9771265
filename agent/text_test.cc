#include "text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using testing::ErrorOfKind;
using testing::ErrorText;

std::vector<std::string> ReadLines(std::string_view content, std::size_t limit, bool* too_long = nullptr) {
  LineReader reader(content, limit);
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.Next(line)) lines.emplace_back(line);
  if (too_long != nullptr) *too_long = reader.TooLong();
  return lines;
}

TEST(LineReaderTest, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
  EXPECT_THAT(ReadLines("a\nb\r\n\nc", 100), ElementsAre("a", "b", "", "c"));
  EXPECT_THAT(ReadLines("a\n", 100), ElementsAre("a"));
  EXPECT_THAT(ReadLines("a\r\r\nb\r", 100), ElementsAre("a\r", "b"));
  EXPECT_THAT(ReadLines("", 100), ElementsAre());
}

TEST(LineReaderTest, LineMustFitTogetherWithItsEnd) {
  bool too_long = false;
  // Four bytes plus the line feed fit into five.
  EXPECT_THAT(ReadLines("abcd\nx", 5, &too_long), ElementsAre("abcd", "x"));
  EXPECT_FALSE(too_long);
  // Five bytes plus the line feed don't: the reading ends before that line.
  EXPECT_THAT(ReadLines("ab\nabcde\nx", 5, &too_long), ElementsAre("ab"));
  EXPECT_TRUE(too_long);
  // A final line without a line end needs the same room.
  EXPECT_THAT(ReadLines("ab\nabcde", 5, &too_long), ElementsAre("ab"));
  EXPECT_TRUE(too_long);
  EXPECT_THAT(ReadLines("ab\nabcd", 5, &too_long), ElementsAre("ab", "abcd"));
  EXPECT_FALSE(too_long);
}

TEST(FieldsTest, SplitsAtRunsOfWhiteSpace) {
  EXPECT_THAT(Fields("  cpu  1\t2 \v3\f\r\n4  "), ElementsAre("cpu", "1", "2", "3", "4"));
  EXPECT_THAT(Fields(" \t "), ElementsAre());
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
}

TEST(TruncateTest, CutsAtCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"hello", 5, "hello"},
      {"hello!", 5, "hello\u2026"},
      {"", 0, ""},
      {"ab", 0, "\u2026"},
      // "é" is two bytes: a cut inside it moves back before it.
      {"ab\xc3\xa9z", 3, "ab\u2026"},
      {"ab\xc3\xa9z", 4, "ab\xc3\xa9\u2026"},
      // "€" is three bytes.
      {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac\u2026"},
      // Only continuation bytes: the cut moves back to the start.
      {"\x80\x80\x80\x80", 2, "\u2026"},
      // The cut counts the replacements the JSON writer makes (U+FFFD is three
      // bytes): a text that fits with them stays as it is, a longer one is
      // replaced, then cut.
      {"a\xff"
       "b",
       5,
       "a\xff"
       "b"},
      {"a\xff"
       "b",
       4, "a\uFFFD\u2026"},
      {"a\xff"
       "b",
       3, "a\u2026"},
      {std::string(4, '\xff'), 4, "\uFFFD\u2026"},
      {"\xe2\x82"
       "ab",
       8,
       "\xe2\x82"
       "ab"},
      {"\xe2\x82"
       "ab",
       7, "\uFFFD\uFFFDa\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(truncate(c.text, c.n), c.want);
  }
}

TEST(ValidUTF8Test, ReplacesEachInvalidByte) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain \x01\x7f", "plain \x01\x7f"},  // control bytes are valid UTF-8
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\xff", "\uFFFD"},
      {"a\x80\x80"
       "b",
       "a\uFFFD\uFFFD"
       "b"},
      {"\xe2\x82", "\uFFFD\uFFFD"},                  // cut short: each byte on its own
      {"\xc0\xaf\xc3\xa9", "\uFFFD\uFFFD\xc3\xa9"},  // overlong, then valid again
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},        // surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.text));
    EXPECT_EQ(ValidUTF8(c.text), c.want);
  }
}

TEST(QuoteTest, EscapesWhatWouldHideOrBreakALine) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain /path", "\"plain /path\""},
      {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff\xc3", "\"bad\\xff\\xc3\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.text), c.want);
  }
}

TEST(DecodeRuneTest, AcceptsOnlyShortestValidForms) {
  struct Case {
    std::string text;
    std::size_t length;
    char32_t rune;
  };
  const Case cases[] = {
      {"a", 1, 'a'},
      {"\xc3\xa9", 2, 0xE9},
      {"\xe2\x80\xa8", 3, 0x2028},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xc0\xaf", 0, 0},          // overlong "/"
      {"\xe0\x80\xaf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xe2\x82", 0, 0},          // truncated
      {"\x80", 0, 0},              // lone continuation byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.text));
    char32_t rune = 0;
    EXPECT_EQ(DecodeRune(c.text, rune), c.length);
    if (c.length > 0) {
      EXPECT_EQ(rune, c.rune);
    }
  }
}

TEST(ParseNumberTest, WholeTextsOnly) {
  EXPECT_EQ(ParseUint("18446744073709551615").value(), 18446744073709551615u);
  EXPECT_EQ(ParseInt("-42").value(), -42);
  EXPECT_EQ(ParseInt("+42").value(), 42);
  EXPECT_EQ(ParseFloat("0.25").value(), 0.25);
  EXPECT_EQ(ParseFloat("+1.5").value(), 1.5);

  EXPECT_THAT(ParseUint("18446744073709551616"), ErrorText("parsing \"18446744073709551616\": value out of range"));
  EXPECT_THAT(ParseUint("12x"), ErrorText("parsing \"12x\": invalid syntax"));
  EXPECT_THAT(ParseUint("-1"), ErrorText("parsing \"-1\": invalid syntax"));
  EXPECT_THAT(ParseUint("+1"), ErrorOfKind(ErrorKind::kInvalid));
  EXPECT_THAT(ParseInt(""), ErrorText("parsing \"\": invalid syntax"));
  EXPECT_THAT(ParseInt("+-1"), ErrorOfKind(ErrorKind::kInvalid));
  EXPECT_THAT(ParseFloat("1.5x"), ErrorText("parsing \"1.5x\": invalid syntax"));
  EXPECT_THAT(ParseFloat(" 1"), ErrorOfKind(ErrorKind::kInvalid));
  for (const char* word : {"nan", "inf", "-inf", "+Infinity", "1e400"}) {
    EXPECT_THAT(ParseFloat(word), ErrorOfKind(ErrorKind::kInvalid)) << word;
  }
  EXPECT_EQ(ParseFloat(".5").value(), 0.5);
  EXPECT_EQ(ParseFloat("-2e3").value(), -2000);
}

TEST(AsciiCaseTest, OnlyLettersAToZChange) {
  EXPECT_EQ(AsciiLower("Content-Length: 0 \xC3\x89T\xC9"), "content-length: 0 \xC3\x89t\xC9");
  EXPECT_TRUE(EqualsIgnoreCase("Keep-Alive", "keep-ALIVE"));
  EXPECT_FALSE(EqualsIgnoreCase("keep-alive", "keep-alive "));
  EXPECT_FALSE(EqualsIgnoreCase("\xC9", "\xE9"));  // Latin-1 letters are not ASCII
  EXPECT_FALSE(EqualsIgnoreCase("[", "{"));
}

}  // namespace
}  // namespace agent
