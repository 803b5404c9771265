/*
 * Parses an HTTP/1.x answer incrementally, as a state machine that Feed steps through for each
 * piece of input. TakeLine gathers lines into line_ under a length budget, HeadLine reads the
 * status line and the framing headers, and EndOfHead picks how the body is framed. CountBody
 * counts body bytes and never stores them. Finish and Fail are the two end states, and End settles
 * whatever state reading was in when the connection closed.
 */
#include "http_answer.h"

#include "text.h"

#include <algorithm>
#include <charconv>

namespace agent {
namespace {

constexpr std::size_t kMaxChunkLine = 1024;  // a chunk size with its extensions

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f with each comma-separated element of a header value, trimmed.
template <typename F>
void ForEachToken(std::string_view value, F f) {
  while (true) {
    const std::size_t comma = value.find(',');
    f(TrimBlanks(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

// Head and trailer lines share one budget, max_head_ minus what the head already used, while each
// chunk line gets kMaxChunkLine; the newline is searched only within that budget, so a line too
// long returns false with the budget spent. The line returned views line_ without its LF and an
// optional CR, and it stays valid until line_ is cleared. For example, "HTTP/1.1 200 OK\r\n" takes
// 17 bytes and yields "HTTP/1.1 200 OK".
bool AnswerReader::TakeLine(std::string_view& data, std::string_view& line) {
  const bool head = state_ == State::kHead || state_ == State::kTrailers;
  const std::size_t room = head ? max_head_ - head_size_ : kMaxChunkLine - line_.size();
  const std::size_t newline = data.substr(0, room).find('\n');
  const std::size_t take = newline == std::string_view::npos ? std::min(room, data.size()) : newline + 1;
  line_.append(data.substr(0, take));
  data.remove_prefix(take);
  if (head) head_size_ += take;
  if (newline == std::string_view::npos) return false;
  line = line_;
  line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return true;
}

void AnswerReader::Feed(std::string_view data) {
  if (Done()) {
    if (!data.empty() && state_ == State::kDone) extra_ = true;
    return;
  }
  while (!data.empty() && !Done()) {
    std::string_view line;
    switch (state_) {
      case State::kHead:
      case State::kTrailers:
        if (TakeLine(data, line)) {
          if (state_ == State::kTrailers) {
            if (line.empty()) Finish(true);
          } else if (line.empty() && !first_line_) {
            EndOfHead();
          } else if (!line.empty()) {
            HeadLine(line);
          }
          line_.clear();
        } else if (head_size_ >= max_head_) {
          // Once a status line is in, it stands, however the head goes on.
          if (status_ != 0) {
            Finish(false);
          } else {
            Fail(kHeadersTooLarge);
          }
        }
        break;
      case State::kBody:
      case State::kChunkData: {
        // Takes at most the rest of the body or chunk; bytes past it stay in data for the next
        // state.
        const std::size_t n = static_cast<std::size_t>(std::min<unsigned long long>(remaining_, data.size()));
        if (!CountBody(n)) break;
        data.remove_prefix(n);
        remaining_ -= n;
        if (remaining_ == 0) {
          if (state_ == State::kBody) {
            Finish(true);
          } else {
            state_ = State::kChunkDataEnd;
          }
        }
        break;
      }
      case State::kChunkSize:
      case State::kChunkDataEnd:
        if (TakeLine(data, line)) {
          if (state_ == State::kChunkDataEnd) {
            // Chunk data must be followed by an empty line; anything else breaks the framing.
            if (line.empty()) {
              state_ = State::kChunkSize;
            } else {
              Finish(false);
            }
          } else {
            // The size is hex up to any extension or blank: "1a;name=x" gives 26, while "0x1a"
            // stops parsing at the x and ends the answer.
            std::string_view digits = line.substr(0, line.find_first_of("; \t"));
            unsigned long long size = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
              Finish(false);
            } else if (size == 0) {
              state_ = State::kTrailers;
            } else {
              remaining_ = size;
              state_ = State::kChunkData;
            }
          }
          line_.clear();
        } else if (line_.size() >= kMaxChunkLine) {
          Finish(false);
        }
        break;
      case State::kUntilClose:
        if (!CountBody(data.size())) break;
        data = {};
        break;
      case State::kDone:
      case State::kFailed: break;
    }
  }
  if (!data.empty() && state_ == State::kDone) extra_ = true;
}

void AnswerReader::HeadLine(std::string_view line) {
  if (first_line_) {
    // "HTTP/1.x NNN", then a reason or nothing.
    first_line_ = false;
    // For example, "HTTP/1.1 204" and "HTTP/1.0 200 OK" pass, while "HTTP/2 200" and any status
    // starting with 0 fail.
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || !IsAsciiDigit(line[7]) || line[8] != ' ' ||
        !IsAsciiDigit(line[9]) || !IsAsciiDigit(line[10]) || !IsAsciiDigit(line[11]) ||
        (line.size() > 12 && line[12] != ' ') || line[9] == '0') {
      Fail(kNotAnAnswer);
      return;
    }
    minor_version_ = line[7] - '0';
    head_status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (head_status_ >= 200) status_ = head_status_;
    // Framing resets with each head, so an informational head's headers do not carry over;
    // HTTP/1.0 starts out not keeping the connection.
    content_length_ = -1;
    chunked_ = false;
    keep_alive_ = minor_version_ >= 1;
    return;
  }
  const std::size_t colon = line.find(':');
  // Lines without a colon, and continuation lines starting with a blank, are ignored.
  if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') return;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (EqualsIgnoreCase(name, "Content-Length")) {
    long long length = -1;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    const bool valid = !value.empty() && ec == std::errc() && end == value.data() + value.size() && length >= 0;
    // Equal repeats keep the length ("5" then "5" gives 5), a differing one ("5" then "6") gives
    // -2, and -2 stays for the rest of the head.
    if (!valid || (content_length_ >= 0 && content_length_ != length)) {
      // A length that can't be trusted: read to the close, never reuse.
      content_length_ = -2;
      keep_alive_ = false;
    } else if (content_length_ != -2) {
      content_length_ = length;
    }
  } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
    bool last_chunked = false;
    // Only the last non-empty coding decides: "gzip, chunked" is chunked, while "chunked, gzip" is
    // not and is never reused.
    ForEachToken(value, [&](std::string_view token) {
      if (!token.empty()) last_chunked = EqualsIgnoreCase(token, "chunked");
    });
    chunked_ = last_chunked;
    if (!last_chunked) keep_alive_ = false;
  } else if (EqualsIgnoreCase(name, "Connection")) {
    ForEachToken(value, [&](std::string_view token) {
      if (EqualsIgnoreCase(token, "close")) keep_alive_ = false;
      if (EqualsIgnoreCase(token, "keep-alive") && minor_version_ == 0) keep_alive_ = true;
    });
  }
}

void AnswerReader::EndOfHead() {
  if (head_status_ < 200) {
    // An informational answer; the real one follows.
    first_line_ = true;
    head_status_ = 0;
    // The next head gets the whole max_head_ budget anew.
    head_size_ = 0;
    return;
  }
  // These answers have no body, whatever their headers say.
  if (head_only_ || head_status_ == 204 || head_status_ == 304) {
    Finish(true);
  } else if (chunked_) {
    state_ = State::kChunkSize;
  } else if (content_length_ >= 0) {
    remaining_ = static_cast<unsigned long long>(content_length_);
    if (remaining_ == 0) {
      Finish(true);
    } else {
      state_ = State::kBody;
    }
  } else {
    keep_alive_ = false;
    state_ = State::kUntilClose;
  }
}

bool AnswerReader::CountBody(std::size_t n) {
  // The check is written as a difference so the sum can't overflow, and body_seen_ never passes
  // max_body_. With max_body 4096 and 4000 bytes seen, 100 more stops reading incomplete, while
  // exactly 96 more is accepted.
  if (n > max_body_ - body_seen_) {
    body_seen_ = max_body_;
    Finish(false);
    return false;
  }
  body_seen_ += n;
  return true;
}

void AnswerReader::End() {
  if (Done()) return;
  // Only a body framed by the close ends whole here. After a status the answer stands but is
  // incomplete, and without one failure_ stays empty.
  if (state_ == State::kUntilClose) {
    Finish(true);
  } else if (status_ != 0) {
    Finish(false);
  } else {
    state_ = State::kFailed;
  }
}

void AnswerReader::Finish(bool complete) {
  complete_ = complete;
  state_ = State::kDone;
  line_.clear();
  line_.shrink_to_fit();
}

// Reached only while status_ is 0, so a failure never hides a status.
void AnswerReader::Fail(std::string text) {
  failure_ = std::move(text);
  state_ = State::kFailed;
  line_.clear();
}

}  // namespace agent
