#include <gtest/gtest.h>

#include "support/utf8/utf8.hpp"

namespace dovra::utf8 {
namespace {

TEST(Utf8, ValidityAndReplacement) {
  const std::string r(kReplacement);
  const struct {
    std::string bytes;
    std::string text;  // what to_valid makes of it
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC0\xAF", r + r},                  // overlong lead bytes are never valid
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82", r},                      // a truncated character is one part
      {"\xE2\x82"
       "a",
       r + "a"},
      {"\xF0\x9F\x98", r},
      {"\x80\x80", r + r},  // lone continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid(c.bytes), c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid(c.bytes), c.text == c.bytes) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace dovra::utf8
