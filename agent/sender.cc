#include "sender.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>

#include "fs.h"
#include "log.h"
#include "text.h"

namespace agent {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper instead of zlib's
constexpr int kMemLevel = 8;

Error ZlibError(std::string_view step, int code, const z_stream& zs) {
  std::string text = "gzip: ";
  text += step;
  text += ": ";
  text += zs.msg != nullptr ? zs.msg : zError(code);
  return Error(ErrorKind::kOther, std::move(text));
}

}  // namespace

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  int code = deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) return Fail(ZlibError("init", code, zs));

  // The header zlib writes by default carries no name and no comment and a zero
  // time, but names the system as Unix; set it so the system byte is "unknown".
  gz_header head{};
  head.os = 255;
  code = deflateSetHeader(&zs, &head);
  if (code != Z_OK) {
    Error err = ZlibError("header", code, zs);
    deflateEnd(&zs);
    return Fail(err);
  }

  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(std::min<std::size_t>(data.size(), ULONG_MAX))) + 64);
  std::size_t produced = 0;
  const char* next = data.data();
  std::size_t left = data.size();
  while (true) {
    const uInt in_chunk = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
    zs.avail_in = in_chunk;
    const int flush = in_chunk == left ? Z_FINISH : Z_NO_FLUSH;
    do {
      if (produced == out.size()) out.resize(out.size() * 2);
      const uInt room = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT_MAX));
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      zs.avail_out = room;
      code = deflate(&zs, flush);
      produced += room - zs.avail_out;
      if (code == Z_STREAM_ERROR) {
        Error err = ZlibError("deflate", code, zs);
        deflateEnd(&zs);
        return Fail(err);
      }
    } while (zs.avail_out == 0 || (flush == Z_FINISH && code != Z_STREAM_END));
    next += in_chunk;
    left -= in_chunk;
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&zs);
  out.resize(produced);
  return out;
}

Result<std::string> Encode(const Report& report) {
  Result<std::string> json = EncodeJSON(report);
  if (!json) return Fail(json.error());
  return Gzip(*json);
}

Error errRetryLater() { return Error(ErrorKind::kRetryLater, "retry later"); }

namespace {

constexpr Duration kMaxAge = kHour;                 // older reports are dropped
constexpr Duration kNotDeliveredEvery = 15 * kMinute;  // between "not delivered" lines
constexpr std::size_t kMaxAnswer = 4096;            // bytes of an answer read and discarded
constexpr char kSpoolSuffix[] = ".json.gz";

// errRetryLater with the reason after it: "retry later: reason".
Error RetryLater(std::string_view reason) {
  return Error(ErrorKind::kRetryLater, errRetryLater().text() + ": " + std::string(reason));
}

std::string Printf(const char* format, long status) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, status);
  return buf;
}

// One queued report.
struct Spooled {
  int64_t at = 0;    // enqueue time (or the spool file's name), ns since the Unix epoch
  std::string body;  // the encoded report
  std::string file;  // its spool file; empty when it is held in memory only
};

int64_t WallNow(const std::function<int64_t()>& clock) { return clock ? clock() : Instant::Now().wall_ns; }

std::string SpoolDir(const Config& cfg) { return JoinPath(cfg.StateDir, "spool"); }

// Writes body to a new file in dir named after *at, moving *at on by a
// nanosecond while that name is taken; returns the path, or "" on failure.
std::string WriteSpoolFile(const std::string& dir, int64_t* at, std::string_view body) {
  while (true) {
    std::string path = JoinPath(dir, std::to_string(*at) + kSpoolSuffix);
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) {
        ++*at;
        continue;
      }
      return "";
    }
    std::string_view rest = body;
    while (!rest.empty()) {
      ssize_t n = write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (fd.Close() != 0 || !rest.empty()) {
      unlink(path.c_str());
      return "";
    }
    return path;
  }
}

}  // namespace

struct Sender::State {
  State(Config c, std::string v) : cfg(std::move(c)), version(std::move(v)) {}

  const Config cfg;
  const std::string version;
  HttpClient client{20 * kSecond};
  std::atomic<int64_t> sentMsgs{0};
  std::atomic<int64_t> sentBytes{0};
  std::atomic<bool> stop{false};  // the Sender is gone: the delivery thread ends

  // Copied from the Sender when the delivery thread starts; read only by it.
  std::function<void()> onResync;
  std::array<Duration, 3> retryDelays{};
  std::function<int64_t()> wallClock;

  // Spool names handed out, so that no two reports share one.
  std::mutex nameMu;
  int64_t lastName = 0;  // guarded by nameMu

  // Guarded by mu.
  std::mutex mu;
  std::condition_variable wake;  // Enqueue or stop
  std::condition_variable idle;  // a delivery round ended
  std::deque<Spooled> queue;
  bool loggedNotDelivered = false;
  int64_t lastErrMono = 0;  // when "not delivered" was last logged
  bool started = false;     // the delivery thread runs
  bool busy = false;        // it delivers
  uint64_t wakes = 0;       // Enqueues so far
  uint64_t seen = 0;        // Enqueues its delivery rounds have covered
};

namespace {

using State = Sender::State;

Status PostOnce(State& st, const std::string& body, const std::function<void()>& onResync) {
  const std::vector<std::string> headers = {
      "Authorization: Bearer " + st.cfg.Token,
      "Content-Type: application/json",
      "Content-Encoding: gzip",
      "User-Agent: kestrelmoor-agent/" + st.version,
  };
  Result<HttpResponse> resp = st.client.Post(st.cfg.Endpoint(), headers, body, kMaxAnswer);
  if (!resp) {
    // A request that can't even be built would never succeed: drop it.
    if (Is(resp.error(), ErrorKind::kInvalid)) return Fail(resp.error());
    return Fail(RetryLater(resp.error().text()));
  }
  const long status = resp->status;
  if (status >= 200 && status <= 299) {
    st.sentBytes += static_cast<int64_t>(body.size());
    st.sentMsgs += 1;
    if (status == 205 && onResync) onResync();
    return {};
  }
  if (status == 400 || status == 413) return Fail(Error(ErrorKind::kOther, Printf("report refused (HTTP %ld)", status)));
  if (status == 401 || status == 403) {
    return Fail(Error(ErrorKind::kOther,
                      Printf("token rejected (HTTP %ld): check the token in ", status) + st.cfg.path));
  }
  return Fail(RetryLater(Printf("HTTP %ld", status)));
}

// Delivers the queue in order; true when it stopped at a head kept after a
// retryable failure, false when the queue is empty.
bool Flush(State& st) {
  while (true) {
    Spooled head;
    {
      std::lock_guard<std::mutex> lock(st.mu);
      const int64_t now = WallNow(st.wallClock);
      while (!st.queue.empty() && now - st.queue.front().at > kMaxAge) {
        if (!st.queue.front().file.empty()) (void)Remove(st.queue.front().file);
        st.queue.pop_front();
      }
      if (st.queue.empty()) return false;
      head = st.queue.front();
    }

    Status result;
    for (Duration delay : st.retryDelays) {
      if (delay > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(delay));
      if (st.stop) return true;
      result = PostOnce(st, head.body, st.onResync);
      if (result || !Is(result.error(), ErrorKind::kRetryLater)) break;
    }

    std::lock_guard<std::mutex> lock(st.mu);
    if (!result && Is(result.error(), ErrorKind::kRetryLater)) {
      const int64_t now = Instant::Now().mono_ns;
      if (!st.loggedNotDelivered || now - st.lastErrMono > kNotDeliveredEvery) {
        LogLine("report not delivered, kept in the spool (" + std::to_string(st.queue.size()) +
                " queued): " + result.error().text());
        st.loggedNotDelivered = true;
        st.lastErrMono = now;
      }
      return true;
    }
    if (!result) LogLine("report dropped: " + result.error().text());
    if (!head.file.empty()) (void)Remove(head.file);
    if (!st.queue.empty() && st.queue.front().at == head.at) st.queue.pop_front();
  }
}

// The delivery thread: one delivery round per wake by Enqueue.
void DeliveryLoop(std::shared_ptr<State> st) {
  std::unique_lock<std::mutex> lock(st->mu);
  while (true) {
    st->wake.wait(lock, [&] { return st->stop || st->wakes != st->seen; });
    if (st->stop) return;
    st->seen = st->wakes;
    st->busy = true;
    lock.unlock();
    const bool kept = Flush(*st);
    lock.lock();
    // Reports enqueued while the head kept failing wait with it for the next Enqueue.
    if (kept) st->seen = st->wakes;
    st->busy = false;
    st->idle.notify_all();
  }
}

}  // namespace

Sender::Sender(Config cfg, std::string version)
    : state_(std::make_shared<State>(std::move(cfg), std::move(version))) {}

Sender::~Sender() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
  }
  state_->wake.notify_all();
}

void Sender::LoadSpool() {
  const std::string dir = SpoolDir(state_->cfg);
  Result<std::vector<DirEntry>> entries = ListDir(dir);
  if (!entries) return;
  const int64_t now = WallNow(wallClock);
  std::lock_guard<std::mutex> lock(state_->mu);
  for (const DirEntry& entry : *entries) {
    const std::string path = JoinPath(dir, entry.name);
    std::string_view stem = entry.name;
    if (stem.ends_with(kSpoolSuffix)) stem.remove_suffix(sizeof kSpoolSuffix - 1);
    Result<int64_t> at = ParseInt(stem);
    if (!at || now - *at > kMaxAge) {
      (void)Remove(path);
      continue;
    }
    Result<std::string> body = ReadFile(path);
    if (!body) continue;
    state_->queue.push_back(Spooled{*at, std::move(*body), path});
  }
  std::stable_sort(state_->queue.begin(), state_->queue.end(),
                   [](const Spooled& a, const Spooled& b) { return a.at < b.at; });
}

int64_t Sender::Pending() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return static_cast<int64_t>(state_->queue.size());
}

void Sender::Enqueue(const Report& report) {
  Result<std::string> body = Encode(report);
  if (!body) {
    LogLine("encode report: " + body.error().text());
    return;
  }
  Spooled record{0, std::move(*body), ""};
  {
    std::lock_guard<std::mutex> lock(state_->nameMu);
    record.at = std::max(WallNow(wallClock), state_->lastName + 1);
    const std::string dir = SpoolDir(state_->cfg);
    if (MkdirAll(dir, 0700)) record.file = WriteSpoolFile(dir, &record.at, record.body);
    state_->lastName = record.at;
  }

  std::lock_guard<std::mutex> lock(state_->mu);
  state_->queue.push_back(std::move(record));
  state_->wakes++;
  if (!state_->started) {
    state_->started = true;
    state_->onResync = OnResync;
    state_->retryDelays = retryDelays;
    state_->wallClock = wallClock;
    std::thread(DeliveryLoop, state_).detach();
  }
  state_->wake.notify_one();
}

int64_t Sender::sentMsgs() const { return state_->sentMsgs.load(); }
int64_t Sender::sentBytes() const { return state_->sentBytes.load(); }

Status Sender::post(const std::string& body) { return PostOnce(*state_, body, OnResync); }

bool Sender::WaitIdle(Duration timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->idle.wait_for(lock, std::chrono::nanoseconds(timeout), [&] {
    return !state_->started || (!state_->busy && state_->wakes == state_->seen);
  });
}

std::unique_ptr<Sender> NewSender(Config cfg, std::string version) {
  return std::make_unique<Sender>(std::move(cfg), std::move(version));
}

}  // namespace agent
