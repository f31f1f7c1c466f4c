/*
 * Checks the base64 encoder and both decoders against fixed vectors, round trips and malformed
 * text. Round trips feed the encoder's output straight back to a decoder, so the fixed vectors are
 * what pin the alphabet and padding. Failures are compared by full message, which makes the
 * reported byte offset part of the contract.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tovu::base {
namespace {

TEST(Base64, EncodesTheRfcVectors) {
  // The last pair reaches the two symbols that text rarely produces: FB FF splits into the six-bit
  // values 62, 63 and 60, giving '+', '/' and '8', then one '='.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(Base64Encode(plain), coded);
    auto back = Base64Decode(coded);
    ASSERT_TRUE(back.has_value()) << coded << ": " << back.error().Message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves remainder 1 when divided by 3, so successive lengths 0, 37, 74 end in no, two and
  // one padding characters.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string part = all.substr(0, n);
    auto back = Base64Decode(Base64Encode(part));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, part);
  }
}

TEST(Base64, RejectsMalformedInputWithItsOffset) {
  // A group cut short without padding is reported at its start, left-over bits at the last data
  // character: 'h' is 33, binary 100001, and its low four bits must be zero before "==".
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},         // padding missing
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zg=", "illegal base64 data at input byte 3"},        // half the padding
      {"Z===", "illegal base64 data at input byte 1"},
      {"====", "illegal base64 data at input byte 0"},
      {"Zm9v!A==", "illegal base64 data at input byte 4"},
      {"Zm9v\nZm9v", "illegal base64 data at input byte 4"},  // no line breaks
      {" Zm9v", "illegal base64 data at input byte 0"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},   // data after padding
      {"Zm=v", "illegal base64 data at input byte 2"},
      {"Zh==", "illegal base64 data at input byte 1"},       // left-over bits set
      {"Zm9=", "illegal base64 data at input byte 2"},
      {"Zm9v-_==", "illegal base64 data at input byte 4"},   // URL alphabet
  };
  for (const auto& [coded, error] : cases) {
    auto r = Base64Decode(coded);
    ASSERT_FALSE(r.has_value()) << coded;
    EXPECT_EQ(r.error().Message(), error) << coded;
  }
}

TEST(Base64, DecodesIntoTheCallersBufferWithinItsRoom) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= 40; ++n) {
    // Start and length are both n, so contents and padding vary together; n = 40 takes bytes 40 to
    // 79.
    const std::string coded = Base64Encode(all.substr(n, n));
    // One byte of the buffer past the room shows a write beyond it.
    std::string buf(Base64DecodedMaxSize(coded.size()) + 1, '#');
    auto got = Base64DecodeTo(coded, reinterpret_cast<uint8_t*>(buf.data()));
    ASSERT_TRUE(got.has_value()) << coded;
    // Only the returned count is compared, since the room is an upper bound.
    EXPECT_EQ(buf.substr(0, *got), all.substr(n, n));
    EXPECT_EQ(buf.back(), '#');
  }
  // The last input fails only after four valid groups, so the guard byte is also checked when
  // decoding stops late.
  for (const char* bad : {"A", "Zg=", "Zm9vYg=", "Zm9v!A==", "Zm9vZm9vZm9vZm9vZ==="}) {
    std::string buf(Base64DecodedMaxSize(std::string_view(bad).size()) + 1, '#');
    auto got = Base64DecodeTo(bad, reinterpret_cast<uint8_t*>(buf.data()));
    EXPECT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), Base64Decode(bad).error().Message());
    EXPECT_EQ(buf.back(), '#') << bad;
  }
}

}  // namespace
}  // namespace tovu::base
