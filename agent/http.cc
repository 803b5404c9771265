#include "http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace agent {
namespace {

std::once_flag curl_init;

// The value of an environment variable, or nullptr when it is unset or empty.
const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Counts the answer's body without keeping it; a count that differs from the
// offered size makes libcurl abort the transfer once max bytes have been seen.
struct BodySink {
  std::size_t seen = 0;
  std::size_t max = 0;

  static std::size_t Write(char*, std::size_t size, std::size_t nmemb, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * nmemb;
    if (n > sink->max - sink->seen) return 0;
    sink->seen += n;
    return n;
  }
};

// Lets the first request of a Post through and stops any other: libcurl sends
// a request again by itself when a reused connection dies before answering,
// and a report must go out once per attempt, never twice in one.
struct RequestGate {
  int requests = 0;

  static int Before(void* user, char*, char*, int, int) {
    auto* gate = static_cast<RequestGate*>(user);
    return ++gate->requests == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
  }
  bool stoppedResend() const { return requests > 1; }
};

// Whether an answer began: its status line was read. From then on the status
// decides, however the rest of the answer ends.
bool Answered(long status) { return status >= 200; }

// The text of a failure before any answer. Where libcurl's own words mislead,
// a plain one; otherwise libcurl's with the detail of its error buffer, which
// says which host or which certificate problem and often ends with the
// generic text already.
std::string FailureText(CURLcode code, std::string_view detail, const RequestGate& gate) {
  if (code == CURLE_ABORTED_BY_CALLBACK && gate.stoppedResend()) {
    return "connection closed by the server before an answer";
  }
  // The only allocation that can fail this way is the buffer of an answer's
  // header, which libcurl caps.
  if (code == CURLE_OUT_OF_MEMORY) return "answer headers too large";
  std::string text = curl_easy_strerror(code);
  if (detail.find(text) != std::string_view::npos) return std::string(detail);
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return text;
}

}  // namespace

struct HttpClient::Impl {
  std::mutex mu;  // one transfer at a time on the one handle
  CURL* curl = nullptr;
  Duration timeout = 0;
  std::string ca_file;  // empty: the system trust store
  std::string ca_dir;
};

HttpClient::HttpClient(Duration timeout) : impl_(std::make_unique<Impl>()) {
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->curl = curl_easy_init();
  impl_->timeout = timeout;
  if (const char* file = NonEmptyEnv("SSL_CERT_FILE")) impl_->ca_file = file;
  if (const char* dir = NonEmptyEnv("SSL_CERT_DIR")) impl_->ca_dir = dir;
}

HttpClient::~HttpClient() {
  if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
}

Result<HttpResponse> HttpClient::Post(const std::string& url, const std::vector<std::string>& headers,
                                      const std::string& body, std::size_t max_body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  CURL* curl = impl_->curl;
  if (curl == nullptr) return Fail(Error(ErrorKind::kOther, "http client: initialisation failed"));

  curl_slist* list = nullptr;
  for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
  // Send the body at once instead of waiting for a "100 Continue" first.
  list = curl_slist_append(list, "Expect:");

  char errbuf[CURL_ERROR_SIZE] = {};
  BodySink sink{0, max_body};
  RequestGate gate;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeout / kMillisecond));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl_->ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, impl_->ca_file.c_str());
  if (!impl_->ca_dir.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, impl_->ca_dir.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &BodySink::Write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &RequestGate::Before);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &gate);

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Nothing set here may outlive this call.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, nullptr);
  curl_slist_free_all(list);

  // A body beyond max_body, one that breaks off or one that stalls until the
  // timeout ends the transfer with an error, but the server has answered.
  if (code == CURLE_OK || Answered(status)) return HttpResponse{status};

  // A URL that can't be parsed is a fault of the request, not of the transport.
  const ErrorKind kind = code == CURLE_URL_MALFORMAT ? ErrorKind::kInvalid : ErrorKind::kOther;
  return Fail(Error(kind, FailureText(code, errbuf, gate)));
}

}  // namespace agent
