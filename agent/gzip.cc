/*
 * Compresses a whole buffer into one gzip stream with zlib at the best level, with a header whose
 * system byte is 255. Input goes to deflate in pieces no larger than zlib's 32-bit counters allow,
 * and only the last piece is finished. The output string starts at deflate's bound and doubles
 * whenever it fills. Each zlib failure ends the stream and becomes an error of kind kOther naming
 * the step.
 */
#include "gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace agent {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper instead of zlib's
constexpr int kMemLevel = 8;

Error ZlibError(std::string_view step, int code, const z_stream& zs) {
  std::string text = "gzip: ";
  text += step;
  text += ": ";
  // zlib's own message is more specific when it set one; otherwise the text for the return code is
  // used.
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
    // Z_FINISH comes only once the piece holds all that is left, so empty input finishes at once
    // and yields just the header and trailer.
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

}  // namespace agent
