/*
 * Tests that decoding and padded encoding are exact inverses on sample inputs, and that malformed
 * or non-canonical text is refused. It also checks that unpadded encoding drops the '=' signs, and
 * that SHA-256 and hex match known digests.
 */
#include "codec.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(Base64Test, DecodesStrictPaddedForm) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // Each case is checked both ways: decoding the text gives the bytes, and encoding the bytes with
  // padding gives the text back.
  const std::vector<Case> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeBase64(c.text), c.bytes);
    EXPECT_EQ(EncodeBase64(c.bytes, true), c.text);
  }
}

TEST(Base64Test, RefusesAnythingElse) {
  // The refused forms include missing padding, nonzero leftover bits (Zh==, Zm9=), padding inside
  // the text, URL-safe digits, newlines and spaces, and extra padding groups.
  for (const char* text : {"Zg", "Zm9", "Zg=", "Zh==", "Zm9=", "Z===", "====", "Zg==Zg==", "Zm=v", "Zm9v\n", "Zm-v",
                           "Zm_v", "Zm9v Zm9v", "Zm9v===="}) {
    EXPECT_EQ(DecodeBase64(text), std::nullopt) << text;
  }
}

TEST(Base64Test, EncodesWithoutPadding) {
  EXPECT_EQ(EncodeBase64("", false), "");
  EXPECT_EQ(EncodeBase64("f", false), "Zg");
  EXPECT_EQ(EncodeBase64("fo", false), "Zm8");
  EXPECT_EQ(EncodeBase64("foo", false), "Zm9v");
  EXPECT_EQ(EncodeBase64(std::string(32, '\xff'), false).size(), 43u);  // a SHA-256 digest
}

TEST(Sha256Test, KnownDigestsInHex) {
  EXPECT_EQ(LowerHex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(LowerHex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(LowerHexTest, EveryByteTwoDigits) {
  EXPECT_EQ(LowerHex(""), "");
  EXPECT_EQ(LowerHex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

}  // namespace
}  // namespace agent
