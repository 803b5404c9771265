/*
 * Pins the exact bytes of the JSON wire format. Number output is checked for its shortest form and
 * for reading back to the same double. String output is checked for its escapes and for replacing
 * invalid UTF-8. The writer is checked for commas, nesting and failure on non-finite numbers, and
 * IndentJson for its layout. Number and JsonString wrap the append functions so that each case
 * starts from an empty string.
 */
#include "json.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"
#include "text.h"

namespace agent {
namespace {

using ::agent::testing::ErrorOfKind;
using ::agent::testing::ErrorText;
using namespace std::string_view_literals;

// A non-finite value fails the test through the EXPECT, not through the return value: out stays
// empty and the caller's comparison fails as well.
std::string Number(double value) {
  std::string out;
  EXPECT_TRUE(AppendJsonNumber(out, value));
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// The cases sit on both sides of the exponent bounds. nextafter(1e21, 0) is still written in full
// with zero padding, while 1e21 switches to "1e+21". 1e-6 is written as "0.000001", while the
// double just below it already takes the exponent form.
TEST(AppendJsonNumberTest, ShortestForm) {
  struct Case {
    double value;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {100, "100"},
      {0.1, "0.1"},
      {-0.1, "-0.1"},
      {1.5, "1.5"},
      {1234.5678, "1234.5678"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {-1e20, "-100000000000000000000"},
      // Shortest digits padded with zeros, not the exact value of the double
      // (12345678901234567168).
      {12345678901234567890.0, "12345678901234567000"},
      {123456789012345678901.0, "123456789012345680000"},
      {9007199254740992.0, "9007199254740992"},  // 2^53
      {9007199254740994.0, "9007199254740994"},  // 2^53 + 2
      {18014398509481988.0, "18014398509481988"},
      {9223372036854775808.0, "9223372036854776000"},  // 2^63
      {std::nextafter(1e21, 0), "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.2345e21, "1.2345e+21"},
      {1e100, "1e+100"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {2.5e-5, "0.000025"},
      {std::nextafter(1e-6, 0), "9.999999999999997e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-100, "1e-100"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-std::numeric_limits<double>::denorm_min(), "-5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
  };
  // Each expected string must also read back to the same double. The sign bit is compared on its
  // own because -0.0 == 0.0, so the value check alone would accept "0" for -0.0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string got = Number(c.value);
    EXPECT_EQ(got, c.want);
    double back = std::strtod(got.c_str(), nullptr);
    EXPECT_EQ(back, c.value);
    EXPECT_EQ(std::signbit(back), std::signbit(c.value));
  }
}

// out starts as "x", so the test shows that nothing at all is appended on failure, not even a sign
// or a partial digit.
TEST(AppendJsonNumberTest, NotFiniteAppendsNothing) {
  for (double value :
       {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out = "x";
    EXPECT_FALSE(AppendJsonNumber(out, value));
    EXPECT_EQ(out, "x");
  }
}

TEST(AppendJsonStringTest, Escapes) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\v", R"("\u0008\u000c\u000b")"},
      {"a\0b\x01\x1f"sv, R"("a\u0000b\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"sh -c test -f a && sort <in >out", R"("sh -c test -f a \u0026\u0026 sort \u003cin \u003eout")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JsonString(c.text), c.want);
  }
}

// Each byte of an invalid sequence becomes its own U+FFFD (kBad is its UTF-8 form), and decoding
// resumes at the next byte. For example, the truncated "\xF0\x9F\x98<" gives three replacements
// and then the escaped '<'. The overlong two-byte form gives two replacements.
TEST(AppendJsonStringTest, Utf8) {
  constexpr std::string_view kBad = "\xEF\xBF\xBD";
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string want;  // without the quotes
  };
  const Case cases[] = {
      {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"three-byte",
       "\xE2\x82\xAC"
       "5",
       "\xE2\x82\xAC"
       "5"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"highest", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + std::string(kBad) + "b"},
      {"invalid lead", "\xFF", std::string(kBad)},
      {"truncated at end", "a\xE2\x82", "a" + std::string(kBad) + std::string(kBad)},
      {"truncated before ascii", "\xF0\x9F\x98<",
       std::string(kBad) + std::string(kBad) + std::string(kBad) + "\\u003c"},
      {"overlong", "\xC0\xAF", std::string(kBad) + std::string(kBad)},
      {"surrogate", "\xED\xA0\x80", std::string(kBad) + std::string(kBad) + std::string(kBad)},
      {"past U+10FFFF", "\xF4\x90\x80\x80",
       std::string(kBad) + std::string(kBad) + std::string(kBad) + std::string(kBad)},
      {"valid after invalid", "\x80\xC3\xA9", std::string(kBad) + "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonString(c.text), "\"" + c.want + "\"");
    // The reported form replaces as the writer does: the wire is the same.
    EXPECT_EQ(JsonString(ValidUTF8(c.text)), JsonString(c.text));
  }
}

// The literal is appended after what out already holds; nothing is cleared first.
TEST(AppendJsonStringTest, AppendsToExisting) {
  std::string out = "[";
  AppendJsonString(out, "a");
  EXPECT_EQ(out, R"(["a")");
}

// A rollup-shaped document: nested objects and arrays, empty ones, every value kind.
void WriteSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("v");
  w.Int(1);
  w.Key("type");
  w.String("rollup");
  w.Key("seq");
  // Integers are written exactly, not by way of double: 2^64-1 and -2^63 appear digit for digit in
  // kSampleCompact.
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.Key("min");
  w.Int(std::numeric_limits<int64_t>::min());
  w.Key("minutes");
  w.Null();
  w.Key("current");
  w.BeginObject();
  w.Key("cpu");
  w.Double(12.5);
  w.Key("load");
  // A whole double comes out without a decimal point: "100", not "100.0".
  w.Double(100);
  w.Key("procs");
  w.BeginArray();
  w.BeginObject();
  w.Key("pid");
  w.Int(42);
  w.Key("cmd");
  w.String("sh -c a<b");
  w.EndObject();
  // An empty object inside an array stays "{}" on its own line when indented, and does not open a
  // level.
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("ports");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  w.Key("active");
  w.BeginArray();
  w.String("cpu");
  w.Bool(true);
  w.Bool(false);
  // 1e-7 is below 1e-6, so it takes the exponent form "1e-7".
  w.Double(1e-7);
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("inv_hash");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
}

// The three raw literals concatenate into one string with no separators, so each segment must end
// and begin at a JSON boundary.
constexpr std::string_view kSampleCompact =
    R"({"v":1,"type":"rollup","seq":18446744073709551615,"min":-9223372036854775808,"minutes":null,)"
    R"("current":{"cpu":12.5,"load":100,"procs":[{"pid":42,"cmd":"sh -c a\u003cb"},{}],"ports":[]},)"
    R"("active":["cpu",true,false,1e-7,[]],"inv_hash":{}})";

// IndentJson must derive exactly this text from kSampleCompact: two spaces per level, ": " after
// keys, and no trailing newline.
constexpr std::string_view kSampleIndented = R"({
  "v": 1,
  "type": "rollup",
  "seq": 18446744073709551615,
  "min": -9223372036854775808,
  "minutes": null,
  "current": {
    "cpu": 12.5,
    "load": 100,
    "procs": [
      {
        "pid": 42,
        "cmd": "sh -c a\u003cb"
      },
      {}
    ],
    "ports": []
  },
  "active": [
    "cpu",
    true,
    false,
    1e-7,
    []
  ],
  "inv_hash": {}
})";

// A single writer run checks both forms, so the indented text is always derived from the compact
// bytes it stands beside.
TEST(JsonWriterTest, NestedDocument) {
  JsonWriter w;
  WriteSample(w);
  Result<std::string> got = w.Finish();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, kSampleCompact);
  EXPECT_EQ(IndentJson(*got), kSampleIndented);
}

// Any single value can be a whole document, not only an object. The lambdas capture nothing, so
// they convert to the plain function pointer in Case. The comma operator chains the calls into one
// expression.
TEST(JsonWriterTest, TopLevelValues) {
  struct Case {
    std::string_view name;
    void (*write)(JsonWriter&);
    std::string_view want;
  };
  const Case cases[] = {
      {"empty object", [](JsonWriter& w) { w.BeginObject(), w.EndObject(); }, "{}"},
      {"empty array", [](JsonWriter& w) { w.BeginArray(), w.EndArray(); }, "[]"},
      {"null", [](JsonWriter& w) { w.Null(); }, "null"},
      {"string", [](JsonWriter& w) { w.String("\"&\""); }, R"("\"\u0026\"")"},
      {"nested arrays",
       [](JsonWriter& w) {
         // Commas go between siblings only, never right after an opening bracket, so the result is
         // [[-1],[],null].
         w.BeginArray(), w.BeginArray(), w.Int(-1), w.EndArray(), w.BeginArray(), w.EndArray(), w.Null();
         w.EndArray();
       },
       "[[-1],[],null]"},
      {"escaped key", [](JsonWriter& w) { w.BeginObject(), w.Key("a<b"), w.Uint(0), w.EndObject(); },
       R"({"a\u003cb":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonWriter w;
    c.write(w);
    Result<std::string> got = w.Finish();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

// The error text names the kind of value: NaN, +Inf or -Inf.
TEST(JsonWriterTest, NotFiniteFailsWholeDocument) {
  struct Case {
    double value;
    std::string_view want;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    {
      JsonWriter w;
      w.Double(c.value);
      EXPECT_THAT(w.Finish(), ErrorText(std::string(c.want)));
    }
    {
      // Deep inside, with valid numbers and more members after it.
      JsonWriter w;
      // The bad value sits three levels deep, with valid writes and closing brackets after it.
      // Finish still reports the error of kind kInvalid rather than any part of the document.
      w.BeginObject();
      w.Key("current");
      w.BeginObject();
      w.Key("disks");
      w.BeginArray();
      w.BeginObject();
      w.Key("pct");
      w.Double(1.5);
      w.Key("full_in_h");
      w.Double(c.value);
      w.EndObject();
      w.EndArray();
      w.EndObject();
      w.Key("after");
      w.Double(2);
      w.EndObject();
      Result<std::string> got = w.Finish();
      EXPECT_THAT(got, ErrorOfKind(ErrorKind::kInvalid));
      EXPECT_THAT(got, ErrorText(std::string(c.want)));
    }
  }
}

// The first non-finite value decides the text: -Inf comes before NaN, so the error names -Inf.
TEST(JsonWriterTest, FirstNotFiniteValueNamesTheError) {
  JsonWriter w;
  w.BeginArray();
  w.Double(-std::numeric_limits<double>::infinity());
  w.Double(std::nan(""));
  w.EndArray();
  EXPECT_THAT(w.Finish(), ErrorText("json: unsupported value: -Inf"));
}

// Finish resets the writer after a failure and after a success alike. value_or("failed") turns a
// failed Finish into a visible mismatch.
TEST(JsonWriterTest, FinishStartsAFreshDocument) {
  JsonWriter w;
  w.Double(std::nan(""));
  EXPECT_FALSE(w.Finish().has_value());
  w.BeginArray();
  w.Int(1);
  w.EndArray();
  EXPECT_EQ(w.Finish().value_or("failed"), "[1]");
  w.Int(2);
  EXPECT_EQ(w.Finish().value_or("failed"), "2");
}

// Brackets, commas and colons inside strings are not structure. An escaped quote does not end a
// string, but "\\" does end with its closing quote, because that backslash is itself escaped.
TEST(IndentJsonTest, Layout) {
  struct Case {
    std::string_view name;
    std::string_view compact;
    std::string_view want;
  };
  const Case cases[] = {
      {"scalar", "1", "1"},
      {"empty object", "{}", "{}"},
      {"empty array", "[]", "[]"},
      {"example", R"({"a":1,"b":[],"c":[1,{"d":null}],"e":{}})",
       "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": [\n    1,\n    {\n      \"d\": null\n    }\n  ],\n  \"e\": {}\n}"},
      {"arrays of arrays", "[[],[[]],[1,2]]", "[\n  [],\n  [\n    []\n  ],\n  [\n    1,\n    2\n  ]\n]"},
      {"punctuation in strings", R"({"k{[,:":"v}],:{}[]","x":["[]","{}"]})",
       "{\n  \"k{[,:\": \"v}],:{}[]\",\n  \"x\": [\n    \"[]\",\n    \"{}\"\n  ]\n}"},
      {"escaped quotes", R"({"a\"b":"c\",\"d","e":"\\","f":"\\\"{"})",
       "{\n  \"a\\\"b\": \"c\\\",\\\"d\",\n  \"e\": \"\\\\\",\n  \"f\": \"\\\\\\\"{\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IndentJson(c.compact), c.want);
  }
}

// The inputs cover an unterminated string, a trailing backslash, unmatched closers and unclosed
// openers. The test checks only that output is produced without running past the end.
TEST(IndentJsonTest, MalformedInputDoesNotOverrun) {
  // Not produced by the writer, but must neither crash nor read past the end.
  for (std::string_view text : {"\"abc", "\"abc\\", "]]}", "{\"a\":[", "[{"}) {
    SCOPED_TRACE(text);
    std::string got = IndentJson(text);
    EXPECT_FALSE(got.empty());
  }
}

}  // namespace
}  // namespace agent
