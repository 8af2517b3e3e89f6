/*
 * Checks that RFC 3339 date-times are read into an instant and an offset, written back in one
 * normal form, and refused with an exact message when they are malformed. Two parameterised tests
 * feed tables of texts to parse(): one compares the fields and the text from format(), the other
 * compares the error. A last test builds DateTime values by hand, since it needs values outside
 * the writable range, and checks that try_format() and format() both refuse them.
 */
#include "support/rfc3339/rfc3339.hpp"

#include <cstdint>
#include <limits>
#include <ostream>
#include <string_view>

#include <gtest/gtest.h>

namespace dovra::rfc3339 {
namespace {

// `expected` holds the UTC instant, the fraction and the offset in minutes, in that order. For
// "1996-12-19T16:39:57-08:00" the offset is -480 and the instant is eight hours after the written
// clock time, 00:39:57 UTC on the 20th, which is 851042397.
struct ValidCase {
  std::string_view text;
  DateTime expected;
  std::string_view formatted;  // format() of the result
  // GoogleTest finds this friend by argument-dependent lookup and names a failing case by its
  // text; without it the struct would be printed as raw bytes.
  friend void PrintTo(const ValidCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class Rfc3339Valid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(Rfc3339Valid, ParsesAndFormats) {
  const auto& c = GetParam();
  auto dt = parse(c.text);
  // This has to be an ASSERT: the lines below dereference `dt`, which holds no value when parsing
  // failed.
  ASSERT_TRUE(dt.has_value()) << dt.error();
  EXPECT_EQ(dt->unix_seconds, c.expected.unix_seconds);
  EXPECT_EQ(dt->nanoseconds, c.expected.nanoseconds);
  EXPECT_EQ(dt->offset_minutes, c.expected.offset_minutes);
  EXPECT_EQ(format(*dt), c.formatted);
  // The normal form must read back as the same value even where the input was not in that form.
  // ".1234567899999" is cut to 123456789 nanoseconds, is written with nine digits and then loses
  // nothing more; a leap second comes back as the ordinary second after it.
  EXPECT_EQ(parse(format(*dt)), dt);
}

// The seconds are worked out as local time minus offset. "2000-01-01T00:30:00+23:59" is 946684800
// + 1800 - 86340 = 946600260, which falls on the previous day in UTC. Year 0 counts as a leap
// year, so its 29 February starts 59 days after 1 January, less 3600 seconds for +01:00.
// "15:59:60.25-08:00" is accepted as a leap second because it is 23:59 in UTC. Both "+00:00" and
// "-00:00" are stored as 0 and written as "Z".
INSTANTIATE_TEST_SUITE_P(
    Cases, Rfc3339Valid,
    ::testing::Values(
        ValidCase{"1970-01-01T00:00:00Z", {0, 0, 0}, "1970-01-01T00:00:00Z"},
        ValidCase{"1985-04-12T23:20:50.52Z", {482196050, 520000000, 0}, "1985-04-12T23:20:50.52Z"},
        ValidCase{"1996-12-19T16:39:57-08:00", {851042397, 0, -480}, "1996-12-19T16:39:57-08:00"},
        ValidCase{"1937-01-01T12:00:27.87+00:20",
                  {-1041337173, 870000000, 20},
                  "1937-01-01T12:00:27.87+00:20"},
        // Lower-case separator and zone letter, and the space separator.
        ValidCase{"2024-02-29t12:00:00z", {1709208000, 0, 0}, "2024-02-29T12:00:00Z"},
        ValidCase{"2024-02-29 12:00:00Z", {1709208000, 0, 0}, "2024-02-29T12:00:00Z"},
        ValidCase{"2000-02-29T08:15:00+05:30", {951792300, 0, 330}, "2000-02-29T08:15:00+05:30"},
        ValidCase{"2000-01-01T00:30:00+23:59", {946600260, 0, 1439}, "2000-01-01T00:30:00+23:59"},
        ValidCase{"2000-01-01T00:00:00-00:00", {946684800, 0, 0}, "2000-01-01T00:00:00Z"},
        ValidCase{"2000-01-01T00:00:00+00:00", {946684800, 0, 0}, "2000-01-01T00:00:00Z"},
        // Fractions: zero is not written, digits beyond nanoseconds are dropped.
        ValidCase{"2000-01-01T00:00:00.000Z", {946684800, 0, 0}, "2000-01-01T00:00:00Z"},
        ValidCase{
            "2000-01-01T00:00:00.000000001Z", {946684800, 1, 0}, "2000-01-01T00:00:00.000000001Z"},
        ValidCase{"2000-01-01T00:00:00.1234567899999Z",
                  {946684800, 123456789, 0},
                  "2000-01-01T00:00:00.123456789Z"},
        // Before 1970 the fraction still counts forward from the whole second.
        ValidCase{"1969-12-31T23:59:59.5Z", {-1, 500000000, 0}, "1969-12-31T23:59:59.5Z"},
        // Leap seconds read as the first instant of the next second.
        ValidCase{"1990-12-31T23:59:60Z", {662688000, 0, 0}, "1991-01-01T00:00:00Z"},
        ValidCase{"1990-12-31T15:59:60.25-08:00",
                  {662688000, 250000000, -480},
                  "1990-12-31T16:00:00.25-08:00"},
        ValidCase{"0000-01-01T00:00:00Z", {-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
        ValidCase{"0000-02-29T00:00:00+01:00",
                  {-62167219200 + 59 * 86400 - 3600, 0, 60},
                  "0000-02-29T00:00:00+01:00"},
        ValidCase{"9999-12-31T23:59:59.999999999Z",
                  {253402300799, 999999999, 0},
                  "9999-12-31T23:59:59.999999999Z"}));

// The message is compared in full, so its wording and its position are both fixed by these cases.
// Positions count from 0: "2024-02-29" is ten characters long, and the missing time is reported at
// position 10.
struct ErrorCase {
  std::string_view text;
  std::string_view message;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class Rfc3339Invalid : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Rfc3339Invalid, Fails) {
  auto dt = parse(GetParam().text);
  // The streamed operand is evaluated only when the assertion fails, that is when `dt` does hold a
  // value, so the dereference is valid there.
  ASSERT_FALSE(dt.has_value()) << format(*dt);
  EXPECT_EQ(dt.error(), GetParam().message);
}

// A value out of range is reported at the start of its field (hour 24 at position 11), a wrong
// character at its own place. February 2100 has 28 days, as a century year not divisible by 400,
// while the valid cases accept 29 February 2000. "23:59:60-08:00" fails although its local clock
// shows 23:59, because that is 07:59 in UTC. The leap second at the end of 9999 would become the
// first instant of year 10000, which four digits cannot hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rfc3339Invalid,
    ::testing::Values(
        ErrorCase{"2024-02-29", "missing time of day after the date at position 10"},
        ErrorCase{"", "expected 4-digit year at position 0, found end of text"},
        ErrorCase{"24-01-01T00:00:00Z", "expected 4-digit year at position 0, found '-'"},
        ErrorCase{"+2024-01-01T00:00:00Z", "expected 4-digit year at position 0, found '+'"},
        ErrorCase{"2024-1-01T00:00:00Z", "expected 2-digit month at position 5, found '-'"},
        ErrorCase{"2024/01/01T00:00:00Z", "expected '-' after the year at position 4, found '/'"},
        ErrorCase{"2024-00-01T00:00:00Z", "month 00 out of range 01-12 at position 5"},
        ErrorCase{"2024-13-01T00:00:00Z", "month 13 out of range 01-12 at position 5"},
        ErrorCase{"2024-01-00T00:00:00Z", "day 00 out of range 01-31 for the month at position 8"},
        ErrorCase{"2024-04-31T00:00:00Z", "day 31 out of range 01-30 for the month at position 8"},
        ErrorCase{"2023-02-29T00:00:00Z", "day 29 out of range 01-28 for the month at position 8"},
        ErrorCase{"2100-02-29T00:00:00Z", "day 29 out of range 01-28 for the month at position 8"},
        ErrorCase{"2024-01-01x00:00:00Z",
                  "expected 'T', 't' or a space between date and time at position 10, found 'x'"},
        ErrorCase{"2024-01-01T24:00:00Z", "hour 24 out of range 00-23 at position 11"},
        ErrorCase{"2024-01-01T23:60:00Z", "minute 60 out of range 00-59 at position 14"},
        ErrorCase{"2024-01-01T23:59:61Z", "second 61 out of range 00-60 at position 17"},
        ErrorCase{"2024-01-01T12:00Z", "expected ':' after the minute at position 16, found 'Z'"},
        ErrorCase{"2024-01-01T12:59:60Z",
                  "second 60 is a leap second, only valid at 23:59 UTC at position 17"},
        ErrorCase{"1990-12-31T23:59:60-08:00",
                  "second 60 is a leap second, only valid at 23:59 UTC at position 17"},
        ErrorCase{"9999-12-31T23:59:60Z",
                  "leap second after 9999-12-31 cannot be represented at position 17"},
        ErrorCase{"2024-01-01T12:00:00", "missing time offset (Z or +hh:mm) at position 19"},
        ErrorCase{"2024-01-01T12:00:00.Z",
                  "expected a digit of the fractional second at position 20, found 'Z'"},
        ErrorCase{"2024-01-01T12:00:00,5Z",
                  "expected a time offset (Z or +hh:mm) at position 19, found ','"},
        ErrorCase{"2024-01-01T12:00:00+01",
                  "expected ':' in the time offset at position 22, found end of text"},
        ErrorCase{"2024-01-01T12:00:00+0100",
                  "expected ':' in the time offset at position 22, found '0'"},
        ErrorCase{"2024-01-01T12:00:00+24:00", "offset hour 24 out of range 00-23 at position 20"},
        ErrorCase{"2024-01-01T12:00:00+01:60",
                  "offset minute 60 out of range 00-59 at position 23"},
        ErrorCase{"2024-01-01T12:00:00Z ", "unexpected ' ' after the date-time at position 20"},
        ErrorCase{"2024-01-01T12:00:00ZZ", "unexpected 'Z' after the date-time at position 20"},
        ErrorCase{"\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94-01-01T00:00:00Z",
                  "expected 4-digit year at position 0, found byte 0xEF"}));

TEST(Rfc3339Format, RefusesWhatItCannotWrite) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The year limit applies to the local date, after the offset is added: -62167219200 is the first
  // second of year 0, and an offset of -1 minute puts its local clock in the year before. With the
  // two int64 extremes, adding the offset's 86340 seconds would overflow, so they must be refused
  // without doing that sum.
  const DateTime cases[] = {
      {0, 1'000'000'000, 0},                         // nanoseconds out of range
      {0, 0, 1440},                                  // offset of a whole day
      {0, 0, -1440},         {-62167219200, 0, -1},  // local date in year -1
      {253402300799, 0, 1},                          // local date in year 10000
      {253402300800, 0, 0},  {kMin, 0, -1439},      {kMax, 0, 1439},
  };
  for (const DateTime& dt : cases) {
    auto text = try_format(dt);
    EXPECT_FALSE(text.has_value()) << dt.unix_seconds << " " << dt.offset_minutes << ": " << *text;
    // format() has no error to return, so its refusal shows as empty text where try_format() gives
    // an unexpected result.
    EXPECT_EQ(format(dt), "");
  }
  // The same instants inside the range are written.
  EXPECT_EQ(format({-62167219200, 0, 1}), "0000-01-01T00:01:00+00:01");
  // The offset moves the printed clock and leaves the instant alone: 23:59:59 less one minute is
  // 23:58:59, still inside year 9999.
  EXPECT_EQ(format({253402300799, 0, -1}), "9999-12-31T23:58:59-00:01");
}

}  // namespace
}  // namespace dovra::rfc3339
