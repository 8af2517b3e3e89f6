/*
 * Checks the parsing, printing and ordering of semantic versions. Tables of texts go through
 * parse(), which must either give a version that prints back unchanged or fail, in most cases with
 * an exact message. The comparison tests build their versions with the helper v() and cover three
 * relations: precedence(), which ignores build metadata, is_newer(), which uses it to break ties,
 * and is_different(), which also tells apart versions where neither is newer.
 */
#include "support/semver/semver.hpp"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace dovra::semver {
namespace {

// Parses a text the test expects to be valid. ASSERT macros return without a value and cannot be
// used in a function that returns one, so a bad text records a failure and the caller goes on with
// a default Version.
Version v(std::string_view text) {
  auto parsed = parse(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
  return parsed.value_or(Version{});
}

TEST(SemverParse, ReadsAllFiveParts) {
  // Only the first hyphen starts the pre-release part; the ones in "x-y" and "Z-9" belong to their
  // identifiers. "007" is allowed here because build identifiers are kept as text, zeros included,
  // whereas a numeric pre-release identifier may not start with an extra zero.
  const Version x = v("1.22.333-alpha.7.x-y.0a+build.007.Z-9");
  EXPECT_EQ(x.major, 1u);
  EXPECT_EQ(x.minor, 22u);
  EXPECT_EQ(x.patch, 333u);
  // Stops the test on a wrong count, since the lines below index up to `pre[3]`.
  ASSERT_EQ(x.pre.size(), 4u);
  EXPECT_FALSE(x.pre[0].numeric);
  EXPECT_EQ(x.pre[0].text, "alpha");
  EXPECT_TRUE(x.pre[1].numeric);
  EXPECT_EQ(x.pre[1].number, 7u);
  EXPECT_EQ(x.pre[2].text, "x-y");
  EXPECT_FALSE(x.pre[3].numeric);  // digits first, but not all digits
  EXPECT_EQ(x.build, (std::vector<std::string>{"build", "007", "Z-9"}));

  // The largest values that fit in 64 bits, for a core number and for a pre-release number. The
  // invalid cases below add one to each and expect a refusal.
  const Version max = v("18446744073709551615.0.0-18446744073709551615");
  EXPECT_EQ(max.major, UINT64_MAX);
  EXPECT_EQ(max.pre.at(0).number, UINT64_MAX);
}

// Valid texts parse and print back unchanged.
class SemverValid : public ::testing::TestWithParam<const char*> {};

TEST_P(SemverValid, RoundTrips) {
  auto parsed = parse(GetParam());
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->to_string(), GetParam());
}

// Many of these sit close to a rule. In "1.0.0--" the pre-release is a single hyphen, and in
// "1.2.3----RC-SNAPSHOT.12.9.1--.12+788" the first identifier is "---RC-SNAPSHOT". "0A" may start
// with a zero because it is not all digits. In "1.0.0+0.build.1-rc.10000aaa-kk-0.1" the plus comes
// first, so the hyphens after it are build metadata and there is no pre-release.
INSTANTIATE_TEST_SUITE_P(
    Cases, SemverValid,
    ::testing::Values("0.0.4", "1.2.3", "10.20.30", "1.1.2-prerelease+meta", "1.1.2+meta",
                      "1.1.2+meta-valid", "1.0.0-alpha", "1.0.0-alpha.beta.1", "1.0.0-alpha0.valid",
                      "1.0.0-alpha.0valid",
                      "1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay",
                      "2.0.0-rc.1+build.123", "10.2.3-DEV-SNAPSHOT", "1.2.3-SNAPSHOT-123",
                      "2.0.0+build.1848", "2.0.1-alpha.1227", "1.0.0-alpha+beta",
                      "1.2.3----RC-SNAPSHOT.12.9.1--.12+788", "1.0.0+0.build.1-rc.10000aaa-kk-0.1",
                      "1.0.0-0A.is.legal", "1.0.0--", "1.0.0-0", "1.0.0+0000", "0.6.0+1"));

struct InvalidCase {
  // A view carries its own length, which lets one case hold a NUL byte: it is built with the
  // length 9, as a plain literal would end at the NUL.
  std::string_view text;
  const char* message;  // empty: any message
  friend void PrintTo(const InvalidCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class SemverInvalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(SemverInvalid, Fails) {
  auto parsed = parse(GetParam().text);
  // to_string() runs only if the assertion fails, when a version was parsed after all, and then
  // shows what the text was taken for.
  ASSERT_FALSE(parsed.has_value()) << parsed->to_string();
  if (*GetParam().message != '\0') {
    EXPECT_EQ(parsed.error(), GetParam().message);
  }
}

// Positions count from 0. An empty identifier is reported where it should have begun: in
// "1.2.3-a..b" that is 8, the second dot, and in "1.2.3-a." it is 8 as well, the end of the text.
// Leading zeros and numbers too large for 64 bits are reported at the start of the number, a
// forbidden character at its own place.
INSTANTIATE_TEST_SUITE_P(
    Messages, SemverInvalid,
    ::testing::Values(
        InvalidCase{"", "empty version text"},
        InvalidCase{"1.02.3", "invalid leading zero in minor version at position 2"},
        InvalidCase{"01.1.1", "invalid leading zero in major version at position 0"},
        InvalidCase{"1.1.01", "invalid leading zero in patch version at position 4"},
        InvalidCase{"v1.2.3", "expected a digit for major version at position 0, found 'v'"},
        InvalidCase{"1.2", "expected '.' after minor version at position 3, found end of text"},
        InvalidCase{"1.2.", "expected a digit for patch version at position 4, found end of text"},
        InvalidCase{"1..3", "expected a digit for minor version at position 2, found '.'"},
        InvalidCase{"1.2.3.4", "unexpected character '.' after patch version at position 5"},
        InvalidCase{"1.2.3 ", "unexpected character ' ' after patch version at position 5"},
        InvalidCase{"1.2.3-", "empty pre-release identifier at position 6"},
        InvalidCase{"1.2.3-a..b", "empty pre-release identifier at position 8"},
        InvalidCase{"1.2.3-a.", "empty pre-release identifier at position 8"},
        InvalidCase{"1.2.3-a+", "empty build metadata identifier at position 8"},
        InvalidCase{"1.1.2+.123", "empty build metadata identifier at position 6"},
        InvalidCase{"1.2.3-0123",
                    "invalid leading zero in numeric pre-release identifier at position 6"},
        InvalidCase{"1.0.0-alpha_beta", "invalid character '_' in pre-release at position 11"},
        InvalidCase{"1.0.0+a\xC3\xA9",
                    "invalid character byte 0xC3 in build metadata at position 7"},
        InvalidCase{"9.8.7+meta+meta", "invalid character '+' in build metadata at position 10"},
        InvalidCase{"18446744073709551616.0.0",
                    "major version at position 0 does not fit in 64 bits"},
        InvalidCase{"1.0.0-18446744073709551616",
                    "numeric pre-release identifier at position 6 does not fit in 64 bits"},
        InvalidCase{"1", ""}, InvalidCase{"+invalid", ""}, InvalidCase{"-invalid", ""},
        InvalidCase{"alpha", ""}, InvalidCase{"1.2-SNAPSHOT", ""}, InvalidCase{"1.2.3.DEV", ""},
        InvalidCase{"-1.0.3-gamma+b7718", ""}, InvalidCase{"1.2.3-0123.0123", ""},
        InvalidCase{" 1.2.3", ""},
        InvalidCase{std::string_view("1.2.3-a\0b", 9),
                    "invalid character byte 0x00 in pre-release at position 7"}));

TEST(SemverPrecedence, FollowsTheStandardOrder) {
  // Neighbours differ by one rule at a time: "alpha" is below "alpha.1" because it has fewer
  // identifiers, "alpha.1" below "alpha.beta" because numbers rank under text, "beta.2" below
  // "beta.11" because numbers compare by value, and "rc.1" below the plain release.
  const std::vector<Version> ordered = {
      v("1.0.0-alpha"), v("1.0.0-alpha.1"), v("1.0.0-alpha.beta"),
      v("1.0.0-beta"),  v("1.0.0-beta.2"),  v("1.0.0-beta.11"),
      v("1.0.0-rc.1"),  v("1.0.0"),         v("1.0.1"),
      v("1.1.0"),       v("2.0.0"),         v("10.0.0"),
  };
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      // The list is strictly ascending, so comparing two indexes gives the expected answer for
      // their versions. Running over all pairs also checks both directions, each version against
      // itself, and versions far apart in the list.
      EXPECT_EQ(precedence(ordered[i], ordered[j]), i <=> j)
          << ordered[i].to_string() << " vs " << ordered[j].to_string();
    }
  }
  // Build metadata plays no part in precedence.
  EXPECT_EQ(precedence(v("1.0.0+2"), v("1.0.0+1")), std::strong_ordering::equal);
}

struct PairCase {
  const char* a;
  const char* b;
  // The answer for `a` measured against `b`, in that order; swapping the two can change what
  // is_newer() returns.
  bool expected;
  friend void PrintTo(const PairCase& c, std::ostream* os) { *os << c.a << " / " << c.b; }
};

class SemverIsNewer : public ::testing::TestWithParam<PairCase> {};

TEST_P(SemverIsNewer, Decides) {
  EXPECT_EQ(is_newer(v(GetParam().a), v(GetParam().b)), GetParam().expected);
}

// The pre-release decides before build metadata is looked at, so "0.6.0-beta+9" stays below
// "0.6.0". "+01" and "+1" have the same numeric value, and neither is newer than the other. The
// last pair has 23-digit identifiers, more than 64 bits can hold, so build numbers cannot be
// compared by converting them to such an integer.
INSTANTIATE_TEST_SUITE_P(
    Cases, SemverIsNewer,
    ::testing::Values(
        PairCase{"0.6.0+1", "0.6.0", true}, PairCase{"0.6.0", "0.6.0+1", false},
        PairCase{"0.6.0-beta", "0.6.0", false}, PairCase{"0.6.0", "0.6.0", false},
        PairCase{"0.6.1-alpha", "0.6.0", true}, PairCase{"0.5.9", "0.6.0", false},
        PairCase{"0.7.0", "0.6.0+99", true},
        // Build metadata is the last tie-break only.
        PairCase{"0.6.0-beta+9", "0.6.0", false}, PairCase{"0.6.0-rc.1+1", "0.6.0-rc.1", true},
        // Build identifiers compare like pre-release ones.
        PairCase{"0.6.0+10", "0.6.0+2", true}, PairCase{"0.6.0+2", "0.6.0+10", false},
        PairCase{"0.6.0+a", "0.6.0+99", true}, PairCase{"0.6.0+b", "0.6.0+a", true},
        PairCase{"0.6.0+1.a", "0.6.0+1", true}, PairCase{"0.6.0+01", "0.6.0+1", false},
        PairCase{"0.6.0+1", "0.6.0+01", false},
        PairCase{"0.6.0+99999999999999999999999", "0.6.0+99999999999999999999998", true}));

class SemverIsDifferent : public ::testing::TestWithParam<PairCase> {};

// Asks in both directions, because the relation must be symmetric, unlike is_newer().
TEST_P(SemverIsDifferent, Decides) {
  EXPECT_EQ(is_different(v(GetParam().a), v(GetParam().b)), GetParam().expected);
  EXPECT_EQ(is_different(v(GetParam().b), v(GetParam().a)), GetParam().expected);
}

// "0.6.0+01" and "0.6.0+1" count as different although is_newer() is false for them both ways. A
// caller that needs to know whether two versions are the same therefore cannot work it out from
// is_newer().
INSTANTIATE_TEST_SUITE_P(
    Cases, SemverIsDifferent,
    ::testing::Values(PairCase{"0.6.0", "0.6.0", false}, PairCase{"0.6.0+1", "0.6.0", true},
                      PairCase{"0.5.0", "0.6.0", true}, PairCase{"0.6.0+01", "0.6.0+1", true},
                      PairCase{"0.6.0-a", "0.6.0-b", true}, PairCase{"0.6.0-a", "0.6.0", true},
                      PairCase{"1.2.3-a.1+b.2", "1.2.3-a.1+b.2", false}));

}  // namespace
}  // namespace dovra::semver
