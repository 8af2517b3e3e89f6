#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovra::glob {

// A compiled glob pattern matched against whole labels, case-sensitively.
//
//   *       any run of characters, the empty run included
//   ?       exactly one character
//   [abc]   one of the listed characters; [a-z] a range; [!...] any character not listed.
//           A ']' right after '[' or '[!' is a member, as is a '-' first or last.
//   \c      the character c itself, outside and inside brackets
//
// Characters are Unicode scalar values of UTF-8 text. A byte of the label that is not part of
// valid UTF-8 counts as one character that only '*', '?' and negated classes match.
class Pattern {
 public:
  static std::expected<Pattern, std::string> compile(std::string_view pattern);

  bool matches(std::string_view label) const;

  // The pattern text as given to compile().
  const std::string& text() const { return text_; }

 private:
  enum class Kind : std::uint8_t { kChar, kAny, kStar, kClass };
  struct Token {
    Kind kind;
    char32_t ch = 0;        // kChar
    std::uint32_t cls = 0;  // kClass: index into classes_
  };
  struct Class {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
    bool contains(char32_t c) const;
  };

  bool token_matches(const Token& token, char32_t c) const;

  std::string text_;
  bool literal_ = false;  // no wildcards: matching is a plain comparison with literal_text_
  std::string literal_text_;
  std::vector<Token> tokens_;
  std::vector<Class> classes_;
};

}  // namespace dovra::glob
