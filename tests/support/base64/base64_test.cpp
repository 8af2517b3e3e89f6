#include "support/base64/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace dovra::base64 {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, KnownVectorsBothWays) {
  const struct {
    std::string_view plain;
    std::string_view encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(encode(bytes_of(c.plain)), c.encoded);
    const auto decoded = decode(c.encoded);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, bytes_of(c.plain));
  }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 300; ++n) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    if (n == 256) {
      for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i);
    }
    const auto text = encode(data);
    EXPECT_EQ(text.size() % 4, 0u);
    const auto back = decode(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, data) << "length " << n;
  }
}

TEST(Base64, RejectsWithTheMessageOfTheFirstFailingRule) {
  const struct {
    std::string_view input;
    std::string_view message;
  } cases[] = {
      // Bytes outside the alphabet, reported by decimal value and offset, first one wins.
      {"Zm9 v", "Invalid symbol 32, offset 3."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9v\r\n", "Invalid symbol 13, offset 4."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm_v", "Invalid symbol 95, offset 2."},
      {"Zm9vY\xc3\xa9==", "Invalid symbol 195, offset 5."},
      {std::string_view("Zm\0v", 4), "Invalid symbol 0, offset 2."},
      {"Zm9v*m9v", "Invalid symbol 42, offset 4."},
      // A stray symbol wins over a bad length, wherever it is.
      {"Zm9v Zm9v", "Invalid symbol 32, offset 4."},
      {"Zm9vZm9 ", "Invalid symbol 32, offset 7."},
      {"Z!", "Invalid symbol 33, offset 1."},
      // "=" is only padding at the very end; anywhere else it is a stray symbol.
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Z=m9", "Invalid symbol 61, offset 1."},
      {"=Zm9", "Invalid symbol 61, offset 0."},
      {"Zm=v=", "Invalid symbol 61, offset 2."},
      // Lengths that are not a multiple of four, including missing or extra padding.
      {"Z", "Invalid input length: 1"},
      {"Zg", "Invalid input length: 2"},
      {"Zm8", "Invalid input length: 3"},
      {"Zg=", "Invalid input length: 3"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9v=", "Invalid input length: 5"},
      {"Zm9vYg===", "Invalid input length: 9"},
      {"=", "Invalid input length: 1"},
      // Right length, too much padding.
      {"====", "Invalid padding"},
      {"Z===", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"Zg======", "Invalid padding"},
      // Bits beyond the last byte must be zero.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vZm/=", "Invalid last symbol 47, offset 6."},
      {"Zm9vZ/==", "Invalid last symbol 47, offset 5."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto decoded = decode(c.input);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.message);
  }
}

TEST(Base64, AcceptsEveryValidLastSymbol) {
  // Exactly the symbols whose unused low bits are zero end a padded group.
  int accepted_two = 0, accepted_three = 0;
  for (char c :
       std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) {
    accepted_two += decode(std::string("Z") + c + "==").has_value();
    accepted_three += decode(std::string("Zm") + c + "=").has_value();
  }
  EXPECT_EQ(accepted_two, 4);
  EXPECT_EQ(accepted_three, 16);
}

}  // namespace
}  // namespace dovra::base64
