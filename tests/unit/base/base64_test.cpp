/*
 * Tests standard-alphabet Base64 in padded and unpadded modes. Encode and decode are checked on
 * known vectors and on all 256 byte values. The decoder skips only CR and LF, refuses malformed
 * input, and reports the offset of the first bad byte.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace sr {
namespace {

using P = Base64Padding;

TEST(Base64, EncodesStandardVectors) {
  struct Case { std::string_view in, padded, unpadded; };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff", "+/8=", "+/8"},
  };
  // Each vector is checked four ways: encoded in both modes and decoded back from both forms.
  for (const auto& c : cases) {
    EXPECT_EQ(encodeBase64(c.in, P::Padded), c.padded) << c.in;
    EXPECT_EQ(encodeBase64(c.in, P::Unpadded), c.unpadded) << c.in;
    EXPECT_EQ(decodeBase64Std(c.padded, P::Padded).value(), c.in);
    EXPECT_EQ(decodeBase64Std(c.unpadded, P::Unpadded).value(), c.in);
  }
}

TEST(Base64, DecodesAllByteValues) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 256 = 85×3 + 1, so the last group holds one byte and the padded form ends in "==". Decoding
  // the default encoding in Padded mode therefore also checks that the default pads.
  EXPECT_EQ(decodeBase64Std(encodeBase64(all), P::Padded).value(), all);
  EXPECT_EQ(decodeBase64Std(encodeBase64(all, P::Unpadded), P::Unpadded).value(), all);
}

// Only CR and LF are skipped. Space and tab are refused.
TEST(Base64, SkipsLineBreaksOnly) {
  EXPECT_EQ(decodeBase64Std("Zm9v\r\nYg==\n", P::Padded).value(), "foob");
  EXPECT_EQ(decodeBase64Std("Zm9v\nYg", P::Unpadded).value(), "foob");
  EXPECT_FALSE(decodeBase64Std("Zm9v Yg==", P::Padded));
  EXPECT_FALSE(decodeBase64Std("Zm9v\tYg==", P::Padded));
}

TEST(Base64, RefusesMalformedInput) {
  struct Case { std::string_view in; P padding; };
  const Case cases[] = {
      {"-_8=", P::Padded},      // URL-safe alphabet
      {"-_8", P::Unpadded},
      {"Zg", P::Padded},        // padding missing
      {"Zg=", P::Padded},       // padding short
      {"Zg===", P::Padded},     // padding too long
      {"Zg==", P::Unpadded},    // padding where none is allowed
      {"Z===", P::Padded},      // one symbol cannot end a group
      {"Z", P::Unpadded},
      {"Zg==Zg==", P::Padded},  // data after padding
      {"=Zg=", P::Padded},
      {"Zm9v\x80", P::Padded},
  };
  for (const auto& c : cases) {
    auto r = decodeBase64Std(c.in, c.padding);
    EXPECT_FALSE(r) << c.in;
    if (!r) {
      // Every refusal, whatever its cause, uses the same message prefix followed by a byte offset.
      EXPECT_TRUE(r.error().message().starts_with("illegal base64 data at input byte ")) << c.in;
    }
  }
}

TEST(Base64, ReportsOffsetOfFirstBadByte) {
  // The offset is zero-based: '*' is the fifth byte, so it is at offset 4.
  EXPECT_EQ(decodeBase64Std("Zm9v*", P::Padded).error().message(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace sr
