// Feeds arbitrary bytes to the answer reader, whole and split at a point the
// input chooses, and checks what must hold for any server: no crash, the same
// outcome wherever the reads split, a status only from a final status line,
// a failure text only without a status, the body never counted past its limit.
// The URL and no_proxy parsers get the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http_answer.h"
#include "http_url.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  bool done;
  long status;
  bool reusable;
  std::string failure;
  std::size_t body;
  bool operator==(const Outcome&) const = default;
};

Outcome Read(std::string_view a, std::string_view b, std::size_t max_body, std::size_t max_head, bool close) {
  agent::AnswerReader reader(max_body, max_head);
  reader.Feed(a);
  reader.Feed(b);
  if (close) reader.End();
  return {reader.Done(), reader.Status(), reader.Reusable(), reader.Failure(), reader.BodyBytes()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t split = data[0];
  const bool close = (data[1] & 1) != 0;
  const std::size_t max_body = (data[1] >> 1) * 4;  // 0 to 508
  std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t max_head = 512;  // small, so that the cap is reached often

  const Outcome whole = Read(bytes, {}, max_body, max_head, close);
  const std::size_t at = split < bytes.size() ? split : bytes.size();
  Check(Read(bytes.substr(0, at), bytes.substr(at), max_body, max_head, close) == whole);
  Check(whole.status == 0 || (whole.status >= 200 && whole.status <= 999));
  Check(whole.failure.empty() || whole.status == 0);
  Check(whole.failure.empty() || whole.failure == agent::kNotAnAnswer || whole.failure == agent::kHeadersTooLarge);
  Check(whole.body <= max_body);
  Check(!whole.reusable || (whole.done && whole.status != 0));
  if (close) Check(whole.done);
  if (whole.status != 0) Check(bytes.starts_with("HTTP/1.") || bytes.find("\nHTTP/1.") != std::string_view::npos);

  agent::Result<agent::HttpUrl> url = agent::ParseHttpUrl(bytes);
  if (url) {
    Check(url->scheme == "http" || url->scheme == "https");
    Check(!url->host.empty() && url->port >= 1 && url->port <= 65535);
    Check(url->target.starts_with('/'));
    for (char c : url->target + url->host) Check(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
    Check(agent::ParseHttpUrl(url->scheme + "://" + url->HostPort() + url->target).has_value());
  }
  const std::size_t comma = bytes.find(',');
  if (comma != std::string_view::npos) {
    agent::NoProxyMatches(bytes.substr(0, comma), bytes.substr(comma + 1));
  }
  return 0;
}
