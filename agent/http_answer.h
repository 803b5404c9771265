// Reads an HTTP/1.x answer as its bytes arrive: the status line, the
// headers, and the body by its framing (Content-Length, chunked, or up to the
// close), counting the body without keeping it. It never fails once a final
// status line is in: from then on the status is the answer, and what follows
// only decides whether the connection can carry another request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent {

inline constexpr std::size_t kMaxAnswerHead = 64 * 1024;  // status line and headers

// Why an answer gave no status.
inline constexpr char kNotAnAnswer[] = "not an HTTP answer";
inline constexpr char kHeadersTooLarge[] = "answer headers too large";

class AnswerReader {
 public:
  // With head_only the answer ends with its head, as the answer to a
  // CONNECT does: what follows belongs to the tunnel.
  explicit AnswerReader(std::size_t max_body, std::size_t max_head = kMaxAnswerHead, bool head_only = false)
      : max_body_(max_body), max_head_(max_head), head_only_(head_only) {}

  // Takes the next bytes of the connection. Bytes after the end are not
  // consumed; they make the connection unusable for another request.
  void Feed(std::string_view data);
  // The connection was closed (or failed) after the bytes fed so far.
  void End();

  // Whether reading is over: the answer is complete, its body passed
  // max_body, the connection ended, or the bytes are no HTTP answer.
  bool Done() const { return state_ == State::kDone || state_ == State::kFailed; }
  // The final status, or 0 while none has arrived (informational 1xx answers
  // are skipped).
  long Status() const { return status_; }
  // Why there is no status when Done() without one: kNotAnAnswer,
  // kHeadersTooLarge, or empty when the connection ended first.
  const std::string& Failure() const { return failure_; }
  // Whether the whole answer arrived within the limits, exactly, and the
  // server keeps the connection open.
  bool Reusable() const { return state_ == State::kDone && complete_ && keep_alive_ && !extra_; }
  std::size_t BodyBytes() const { return body_seen_; }

 private:
  enum class State { kHead, kBody, kChunkSize, kChunkData, kChunkDataEnd, kTrailers, kUntilClose, kDone, kFailed };

  void HeadLine(std::string_view line);
  void EndOfHead();
  void Finish(bool complete);
  void Fail(std::string text);
  // Counts body bytes; false (and Finish) when they pass max_body.
  bool CountBody(std::size_t n);
  // Collects a line of the head, a chunk size or a trailer; true when it ended.
  bool TakeLine(std::string_view& data, std::string_view& line);

  std::size_t max_body_;
  std::size_t max_head_;
  bool head_only_;
  State state_ = State::kHead;
  std::string line_;  // the line being collected
  std::size_t head_size_ = 0;
  bool first_line_ = true;  // the next head line is a status line
  long head_status_ = 0;    // of the head being read
  int minor_version_ = 1;
  long long content_length_ = -1;
  bool chunked_ = false;
  bool keep_alive_ = true;
  bool complete_ = false;
  bool extra_ = false;
  unsigned long long remaining_ = 0;  // of the Content-Length or the chunk
  std::size_t body_seen_ = 0;
  long status_ = 0;
  std::string failure_;
};

}  // namespace agent
