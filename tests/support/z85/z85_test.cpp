/*
 * Pins down the Z85 codec in both directions: fixed vectors, round trips, and the exact error text
 * for malformed input. Four bytes become five characters, so encode needs a byte count divisible
 * by 4 and decode a text length divisible by 5.
 */
#include "support/z85/z85.hpp"

#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace dovra::z85 {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Z85, ReferenceVector) {
  const Bytes hello = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(encode(hello), "HelloWorld");
  EXPECT_EQ(decode("HelloWorld"), hello);
}

TEST(Z85, ExtremesAndEmpty) {
  EXPECT_EQ(encode(Bytes{}), "");
  EXPECT_EQ(decode(""), Bytes{});
  EXPECT_EQ(encode(Bytes{0, 0, 0, 0}), "00000");
  EXPECT_EQ(encode(Bytes{0xFF, 0xFF, 0xFF, 0xFF}), "%nSc0");  // 2^32 - 1, the largest group
  EXPECT_EQ(decode("%nSc0"), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(Z85, SixteenByteKeyRoundTrips) {
  Bytes key(16);
  // The cast keeps the low eight bits: i = 2 gives 274, stored as 18.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 200);
  const std::string text = encode(key);
  EXPECT_EQ(text.size(), 20u);
  EXPECT_EQ(decode(text), key);
}

TEST(Z85, EveryByteValueRoundTrips) {
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(decode(encode(all)), all);
}

TEST(Z85, EncodeRefusesPartialGroup) {
  // The result equals that of empty input, so a caller can't tell the two apart from the text
  // alone.
  EXPECT_EQ(encode(Bytes{1, 2, 3}), "");
}

struct ErrorCase {
  std::string_view text;
  std::string_view message;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class Z85DecodeError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Z85DecodeError, Fails) {
  auto bytes = decode(GetParam().text);
  // Must stop the test here, since error() may only be read when decode failed.
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), GetParam().message);
}

// "Hello World" also contains a space, yet expects the length message, so length is checked before
// characters. Positions count from zero, and a group's is that of its first character. "%nSc1" is
// 2^32, one past the largest group. The explicit size 5 keeps the text from ending at its NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, Z85DecodeError,
    ::testing::Values(ErrorCase{"Hell", "Z85 text length 4 is not a multiple of 5"},
                      ErrorCase{"Hello World", "Z85 text length 11 is not a multiple of 5"},
                      ErrorCase{"Hello Worl", "invalid Z85 character ' ' at position 5"},
                      ErrorCase{"Hell~", "invalid Z85 character '~' at position 4"},
                      ErrorCase{"abcd\x80", "invalid Z85 character byte 0x80 at position 4"},
                      ErrorCase{std::string_view("ab\0cd", 5),
                                "invalid Z85 character byte 0x00 at position 2"},
                      ErrorCase{"00000%nSc1", "Z85 group at position 5 does not fit in four bytes"},
                      ErrorCase{"#####", "Z85 group at position 0 does not fit in four bytes"}));

}  // namespace
}  // namespace dovra::z85
