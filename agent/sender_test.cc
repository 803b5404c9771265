#include "sender.h"

#include <zlib.h>

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "test_support.h"

namespace agent {
namespace {

using ::agent::testing::ErrorText;

// The whole content of a gzip stream, or an empty optional when it is broken.
std::optional<std::string> Gunzip(std::string_view gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int code = Z_OK;
  while (code == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    code = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  const bool whole = code == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

HeartbeatMsg Heartbeat() {
  HeartbeatMsg m;
  m.header = Header{1, "heartbeat", 1700000000, 1, "1.4.0"};
  m.DiskMount = "/";
  m.Active = {"memory"};
  return m;
}

TEST(EncodeTest, GzipOfTheCompactJson) {
  Result<std::string> body = Encode(Heartbeat());
  ASSERT_TRUE(body);
  // No name, no comment, time zero, maximum compression, system unknown.
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
  EXPECT_EQ(body->substr(0, 10), header);
  EXPECT_EQ(Gunzip(*body), *EncodeJSON(Heartbeat()));
}

TEST(EncodeTest, NonFiniteNumberFails) {
  HeartbeatMsg m = Heartbeat();
  m.Mem = -INFINITY;
  EXPECT_THAT(Encode(m), ErrorText("json: unsupported value: -Inf"));
}

TEST(EncodeTest, GzipRoundTrips) {
  std::mt19937 random(7);
  std::string noise(3 << 20, '\0');  // incompressible, larger than any first guess of the output size
  for (char& c : noise) c = static_cast<char>(random());
  for (const std::string& data : {std::string(), std::string(1 << 20, 'a'), noise}) {
    SCOPED_TRACE(data.size());
    Result<std::string> gz = Gzip(data);
    ASSERT_TRUE(gz);
    EXPECT_EQ(Gunzip(*gz), data);
  }
}

}  // namespace
}  // namespace agent
