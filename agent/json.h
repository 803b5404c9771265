// The JSON writer of the wire format. Members come out in the order they are
// written, numbers in their shortest exact form, strings HTML-safe with invalid
// UTF-8 replaced, so that the bytes a report encodes to are fully determined.
// The indented form is derived from the compact bytes, so both always agree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace agent {

// Builds one compact JSON document. The caller writes values in document order
// (Key before each member value); the writer adds the commas and colons.
// A number that is not finite makes the whole document fail in Finish().
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view value);
  void Int(int64_t value);
  void Uint(uint64_t value);
  void Double(double value);
  void Bool(bool value);
  void Null();

  // The compact document, or an error when a number was not finite.
  Result<std::string> Finish();

 private:
  void BeforeValue();

  std::string out_;
  bool need_comma_ = false;
  bool failed_ = false;  // a number was not finite: the document is lost
  std::string error_;
};

// Appends text as a JSON string literal: quotes, escapes for '"', '\\', control
// characters, '<', '>', '&', U+2028 and U+2029, and U+FFFD for invalid UTF-8.
void AppendJsonString(std::string& out, std::string_view text);

// Appends the shortest decimal form that reads back to the same double: no
// decimal point for whole values, exponent form ("1e-7", "1e+21") only below
// 1e-6 or from 1e21 in magnitude. Returns false, appending nothing, when the
// value is not finite.
bool AppendJsonNumber(std::string& out, double value);

// Re-indents a compact JSON document with two spaces per level: one member or
// element per line, "key": value, and empty arrays and objects as [] and {}.
std::string IndentJson(std::string_view compact);

}  // namespace agent
