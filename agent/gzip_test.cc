#include "gzip.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace agent {
namespace {

using ::agent::testing::Gunzip;

TEST(GzipTest, RoundTrips) {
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
