/*
 * Compiles glob patterns and checks either the verdict they give for a label or the error text
 * that compiling returns. Two parameterised fixtures carry the tables, and a row becomes a test of
 * its own, so one failing row does not hide the others. Two plain tests at the end check that a
 * pattern keeps its source text and that many stars do not make matching explode.
 */
#include "support/glob/glob.hpp"

#include <ostream>
#include <string_view>

#include <gtest/gtest.h>

namespace dovra::glob {
namespace {

// The views point at string literals, which live as long as the program; a row built from a
// temporary string would leave them dangling.
struct MatchCase {
  std::string_view pattern;
  std::string_view label;
  bool matches;
  // GoogleTest finds this friend by argument-dependent lookup and prints the parameter with it;
  // otherwise a failure would show the raw bytes of the struct.
  friend void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << "pattern \"" << c.pattern << "\" label \"" << c.label << '"';
  }
};

class GlobMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(GlobMatch, Decides) {
  auto pattern = Pattern::compile(GetParam().pattern);
  ASSERT_TRUE(pattern.has_value()) << pattern.error();
  EXPECT_EQ(pattern->matches(GetParam().label), GetParam().matches);
}

// A pattern has to cover the whole label, so "main" fails on both "main2" and "xmain", and case
// counts. A backslash makes the next character literal even when it has no special meaning, as in
// \m.
INSTANTIATE_TEST_SUITE_P(
    Literal, GlobMatch,
    ::testing::Values(MatchCase{"main", "main", true}, MatchCase{"main", "Main", false},
                      MatchCase{"main", "main2", false}, MatchCase{"main", "mai", false},
                      MatchCase{"main", "xmain", false}, MatchCase{"main", "", false},
                      MatchCase{"", "", true}, MatchCase{"", "a", false},
                      MatchCase{R"(a\*b)", "a*b", true}, MatchCase{R"(a\*b)", "axb", false},
                      MatchCase{R"(\m\a\i\n)", "main", true},
                      MatchCase{"f\xC3\xA9n\xC3\xAAtre", "f\xC3\xA9n\xC3\xAAtre", true}));

// A star may take nothing and also crosses "/". For "*aab" on "aaaab" the star has to grow to two
// characters, because the shorter tries fail at a later letter.
INSTANTIATE_TEST_SUITE_P(
    Wildcards, GlobMatch,
    ::testing::Values(MatchCase{"*", "", true}, MatchCase{"*", "anything", true},
                      MatchCase{"m*", "main", true}, MatchCase{"*n", "main", true},
                      MatchCase{"*a*", "main", true}, MatchCase{"*x*", "main", false},
                      MatchCase{"m*n", "mn", true}, MatchCase{"m*n", "main-n", true},
                      MatchCase{"m*n", "main-", false}, MatchCase{"a*b*c", "aXbYbZc", true},
                      MatchCase{"a*b*c", "aXbYcZ", false}, MatchCase{"a**b", "ab", true},
                      MatchCase{"*ab", "aaab", true}, MatchCase{"*aab", "aaaab", true},
                      MatchCase{"m?in", "main", true}, MatchCase{"m?in", "min", false},
                      MatchCase{"????", "main", true}, MatchCase{"???", "main", false},
                      MatchCase{"w/*", "w/x/y", true},
                      // '?' takes a whole UTF-8 character, and a stray byte as one character.
                      MatchCase{"f?n", "f\xC3\xA9n", true}, MatchCase{"f??n", "f\xC3\xA9n", false},
                      MatchCase{"f?n", "f\xFFn", true}, MatchCase{"*\xC3\xA9", "x\xC3\xA9", true},
                      MatchCase{"\xC3\xA9", "\xC3", false}, MatchCase{"a?", "a\xC3", true}));

// A "]" placed first, also after "!", is a member and does not close the class; "-" at either end
// is literal, and "^" does not negate. Ranges compare whole characters: U+00E9 lies between U+00E0
// and U+00FF. A negated class still needs one character, so "[!x]" fails on an empty label.
INSTANTIATE_TEST_SUITE_P(
    Classes, GlobMatch,
    ::testing::Values(
        MatchCase{"[abc]", "b", true}, MatchCase{"[abc]", "d", false},
        MatchCase{"[abc]", "ab", false}, MatchCase{"w[0-9]", "w7", true},
        MatchCase{"w[0-9]", "wa", false}, MatchCase{"[a-cx-z]", "y", true},
        MatchCase{"[a-cx-z]", "m", false}, MatchCase{"[!x]", "y", true},
        MatchCase{"[!x]", "x", false}, MatchCase{"[!x]", "", false}, MatchCase{"[!a-z]", "A", true},
        MatchCase{"[!a-z]", "q", false}, MatchCase{"[]]", "]", true}, MatchCase{"[!]]", "]", false},
        MatchCase{"[!]]", "a", true}, MatchCase{"[a-]", "-", true}, MatchCase{"[-a]", "-", true},
        MatchCase{"[a-]", "b", false}, MatchCase{R"([\]x])", "]", true},
        MatchCase{R"([a\-z])", "b", false}, MatchCase{R"([a\-z])", "-", true},
        MatchCase{"[*?]", "?", true}, MatchCase{"[*?]", "a", false}, MatchCase{"[^a]", "^", true},
        MatchCase{"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
        MatchCase{"[!\xC3\xA9]", "\xC3\xA9", false}, MatchCase{"[!\xC3\xA9]", "\xC3", true},
        MatchCase{"m[a-z]*", "main", true}, MatchCase{"*[0-9]", "main", false}));

struct ErrorCase {
  std::string_view pattern;
  std::string_view message;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << '"' << c.pattern << '"'; }
};

class GlobCompileError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(GlobCompileError, Fails) {
  auto pattern = Pattern::compile(GetParam().pattern);
  ASSERT_FALSE(pattern.has_value());
  EXPECT_EQ(pattern.error(), GetParam().message);
}

// Positions are byte offsets from zero: in "ma[in" the bracket is at 2. "[]" is unclosed because
// its "]" counts as a member. The last two rows are an encoded surrogate and an overlong "/", both
// invalid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlobCompileError,
    ::testing::Values(ErrorCase{"ma[in", "unclosed character class starting at position 2"},
                      ErrorCase{"[]", "unclosed character class starting at position 0"},
                      ErrorCase{"[!]", "unclosed character class starting at position 0"},
                      ErrorCase{"[z-a]", "empty range in character class at position 1"},
                      ErrorCase{"main\\",
                                "unfinished escape at the end of the pattern, position 4"},
                      ErrorCase{"[a\\", "unfinished escape at the end of the pattern, position 2"},
                      ErrorCase{"m\xC3(", "invalid UTF-8 in the pattern at position 1"},
                      ErrorCase{"\xED\xA0\x80", "invalid UTF-8 in the pattern at position 0"},
                      ErrorCase{"\xC0\xAF", "invalid UTF-8 in the pattern at position 0"}));

TEST(GlobPattern, KeepsItsText) {
  auto pattern = Pattern::compile("m[a-z]*");
  ASSERT_TRUE(pattern.has_value());
  EXPECT_EQ(pattern->text(), "m[a-z]*");
}

// Star backtracking stays linear enough that a long near-miss finishes at once.
TEST(GlobPattern, ManyStarsOnLongLabel) {
  // The a's can be shared out among the stars in a vast number of ways, and only the final "b" is
  // missing, so trying each split would never end.
  auto pattern = Pattern::compile("*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(pattern.has_value());
  EXPECT_FALSE(pattern->matches(std::string(10000, 'a')));
  EXPECT_TRUE(pattern->matches(std::string(10000, 'a') + "b"));
}

}  // namespace
}  // namespace dovra::glob
