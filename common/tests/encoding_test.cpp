/*
 * Checks the base64, base64url and hex converters in both directions, down to the message of each
 * refusal. Known pairs are encoded and decoded with both base64 alphabets, malformed texts must
 * come back as an error in the Result, and slices of a generated byte string go through an encoder
 * and its decoder.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/encoding.h"

using namespace qel::encoding;

namespace {

TEST(Base64, RoundTripsTheRfcVectors) {
  struct Case {
    const char* plain;
    const char* std;
    const char* url;
  };
  // The last row uses the symbols in which the alphabets differ: 0xFB 0xFF 0xBF splits into the
  // six-bit values 62, 63, 62, 63, written `+/+/` in one and `-_-_` in the other.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(base64_encode(std::string_view(c.plain)), c.std);
    EXPECT_EQ(base64url_encode(std::string_view(c.plain)), c.url);
    // Without a `=` in the text, find gives npos and substr keeps the whole string.
    EXPECT_EQ(base64_encode_unpadded(std::string_view(c.plain)), std::string(c.std).substr(0, std::string(c.std).find('=')));
    auto d = base64_decode(c.std);
    ASSERT_TRUE(d.ok()) << d.error().message;
    EXPECT_EQ(to_string(*d), c.plain);
    auto u = base64url_decode(c.url);
    ASSERT_TRUE(u.ok()) << u.error().message;
    EXPECT_EQ(to_string(*u), c.plain);
  }
}

TEST(Base64, RefusesEveryNonCanonicalForm) {
  using Decoder = qel::Result<Bytes> (*)(std::string_view);
  const Decoder std64 = base64_decode, url64 = base64url_decode;
  struct Case {
    Decoder decode;
    const char* text;
    const char* error;
  };
  // The last symbol may not carry set bits beyond the final byte. In `Zh==` the h is 33, binary
  // 100001: its top two bits complete the byte, and the remaining 0001 should be zero, as it is
  // for g, 32. Errors give a symbol as its character code, and offsets count from 0.
  const Case cases[] = {
      {std64, "Zg", "Invalid padding"},                 // padding left out
      {std64, "Zm8", "Invalid padding"},
      {std64, "Zg=", "Invalid padding"},                // padding short of a whole group
      {std64, "Zg===", "Invalid padding"},
      {std64, "Zm9v====", "Invalid padding"},           // a whole group of padding
      {std64, "====", "Invalid padding"},
      {std64, "Zg==Zg==", "Invalid padding"},           // padding in the middle
      {std64, "Zm=v", "Invalid padding"},
      {std64, "Z", "Invalid input length: 1"},
      {std64, "Zm9vY", "Invalid input length: 5"},
      {std64, "Zh==", "Invalid last symbol 104, offset 1."},  // non-zero trailing bits
      {std64, "Zm9=", "Invalid last symbol 57, offset 2."},
      {std64, "Zm9v\n", "Invalid symbol 10, offset 4."},
      {std64, " Zm9v", "Invalid symbol 32, offset 0."},
      {std64, "Zm9-", "Invalid symbol 45, offset 3."},     // url alphabet in the standard decoder
      {url64, "Zg==", "Invalid symbol 61, offset 2."},     // the url form has no padding at all
      {url64, "Zm9v+", "Invalid symbol 43, offset 4."},
      {url64, "Zm9/", "Invalid symbol 47, offset 3."},
      {url64, "Zm9vY", "Invalid input length: 5"},
      {url64, "Zh", "Invalid last symbol 104, offset 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = c.decode(c.text);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message, c.error);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 is one more than a multiple of 3, so the lengths 0, 37, 74 leave 0, 1 and 2 bytes after the
  // last whole group.
  for (size_t n = 0; n <= all.size(); n += 37) {
    const std::string_view part(all.data(), n);
    EXPECT_EQ(to_string(*base64_decode(base64_encode(part))), part);
    EXPECT_EQ(to_string(*base64url_decode(base64url_encode(part))), part);
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  // The explicit length is needed because the first byte is zero, where a plain C string would
  // end.
  EXPECT_EQ(hex_encode(std::string_view("\x00\x7f\xab\xff", 4)), "007fabff");
  EXPECT_EQ(hex_encode(std::string_view()), "");
  EXPECT_EQ(to_string(*hex_decode("007FabFF")), std::string("\x00\x7f\xab\xff", 4));
  auto odd = hex_decode("abc");
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message, "Odd number of digits");
  auto bad = hex_decode("0g");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Invalid character 0x67 at position 1");
}

}  // namespace
