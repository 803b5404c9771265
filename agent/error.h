// Errors as values: a kind that callers test, and a one-line text for people.
// Context is added by wrapping ("context: inner"), which keeps the inner kind, so
// a "permission denied" or a "retry later" stays recognisable through any depth.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace agent {

enum class ErrorKind {
  kNotFound,          // a file or directory that does not exist
  kPermissionDenied,  // the process may not read or write it
  kInvalid,           // malformed input: a parse or validation failure
  kRetryLater,        // a delivery failure that keeps the report queued
  kNotRegular,        // a named pipe, device, socket or directory where a file was expected
  kTooLarge,          // a file larger than its reader accepts
  kSymlink,           // a symbolic link where the reader follows none
  kOther,
};

class Error {
 public:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // The same error with "context: " in front of its text; the kind stays.
  Error Wrap(std::string_view context) const {
    std::string text(context);
    text += ": ";
    text += text_;
    return Error(kind_, std::move(text));
  }

 private:
  ErrorKind kind_;
  std::string text_;
};

inline Error Invalid(std::string text) { return Error(ErrorKind::kInvalid, std::move(text)); }

// Whether the error, however deeply wrapped, is of the given kind.
inline bool Is(const Error& err, ErrorKind kind) { return err.kind() == kind; }

template <typename T>
using Result = std::expected<T, Error>;

// The result of an operation that returns nothing but may fail.
using Status = std::expected<void, Error>;

// An error beside a partial result, for the lenient parsers that return both.
using MaybeError = std::optional<Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Maps an errno value to an error "context: description" of the matching kind.
Error ErrnoError(int errnum, std::string_view context);

}  // namespace agent
