/*
 * Converts RFC 3339 date-times between text and a DateTime of UTC seconds, nanoseconds and an
 * offset in minutes. Parser walks the text once from left to right, keeps the first failure in a
 * Status that makes later steps skip, and finally shifts local time to UTC. try_format goes the
 * other way: it bounds the fields, adds the offset back and writes local time. format does the
 * same but turns a failure into an empty string.
 */
#include "support/rfc3339/rfc3339.hpp"

#include <chrono>
#include <cstddef>

#include "support/text_position/text_position.hpp"

namespace dovra::rfc3339 {
namespace {

using Status = std::expected<void, std::string>;

constexpr std::int64_t kSecondsPerDay = 86400;
// 1439 minutes, the same limit that zone reaches with hours up to 23 and minutes up to 59.
constexpr std::int32_t kMaxOffsetMinutes = 23 * 60 + 59;
// Days since 1970-01-01 of the first and last day that four-digit years can write.
constexpr std::int64_t kFirstDay = -719528;  // 0000-01-01
constexpr std::int64_t kLastDay = 2932896;   // 9999-12-31

using text_position::at;
using text_position::describe;

// Holds for 0 to 99 only; 100 would turn the first character into ':', the one after '9'.
std::string two_digits(unsigned value) {
  return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Serves one run: pos_ only moves forward and is not reset. The text is held as a view and must
// outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<DateTime, std::string> run() {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::uint32_t nanos = 0;
    std::int32_t offset = 0;

    Status s = digits(4, "year", year);
    if (s) s = expect('-', "after the year");
    // Saved before the digits are read, so that a range error points at the start of the field;
    // the later fields do the same.
    const std::size_t month_pos = pos_;
    if (s) s = digits(2, "month", month);
    if (s && (month < 1 || month > 12)) {
      s = std::unexpected("month " + two_digits(month) + " out of range 01-12" + at(month_pos));
    }
    if (s) s = expect('-', "after the month");
    const std::size_t day_pos = pos_;
    if (s) s = digits(2, "day", day);
    // Built even after a failure, which is harmless because chrono accepts out-of-range parts and
    // ok() is consulted only while s holds. The month was checked earlier, so a bad date here
    // means a bad day.
    std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)},
                                     std::chrono::month{month}, std::chrono::day{day}};
    if (s && !date.ok()) {
      // For 2023-02-29 this gives 28, and the message says 01-28; a day of 00 ends up here too.
      const unsigned last = static_cast<unsigned>(std::chrono::year_month_day_last{
          date.year(),
          std::chrono::month_day_last{date.month()}}.day());
      s = std::unexpected("day " + two_digits(day) + " out of range 01-" + two_digits(last) +
                          " for the month" + at(day_pos));
    }
    if (s) {
      if (at_end()) {
        s = std::unexpected("missing time of day after the date" + at(pos_));
      } else if (const char c = peek(); c == 'T' || c == 't' || c == ' ') {
        ++pos_;
      } else {
        s = std::unexpected("expected 'T', 't' or a space between date and time" + at(pos_) +
                            ", found " + describe(c));
      }
    }
    const std::size_t hour_pos = pos_;
    if (s) s = digits(2, "hour", hour);
    if (s && hour > 23) {
      s = std::unexpected("hour " + two_digits(hour) + " out of range 00-23" + at(hour_pos));
    }
    if (s) s = expect(':', "after the hour");
    const std::size_t minute_pos = pos_;
    if (s) s = digits(2, "minute", minute);
    if (s && minute > 59) {
      s = std::unexpected("minute " + two_digits(minute) + " out of range 00-59" + at(minute_pos));
    }
    if (s) s = expect(':', "after the minute");
    const std::size_t second_pos = pos_;
    if (s) s = digits(2, "second", second);
    // 60 is let through for now, since whether it is a leap second depends on the offset, read
    // further on.
    if (s && second > 60) {
      s = std::unexpected("second " + two_digits(second) + " out of range 00-60" + at(second_pos));
    }
    if (s && !at_end() && peek() == '.') s = fraction(nanos);
    if (s) s = zone(offset);
    if (s && !at_end()) {
      s = std::unexpected("unexpected " + describe(peek()) + " after the date-time" + at(pos_));
    }
    if (!s) return std::unexpected(std::move(s).error());

    const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
    const std::int64_t local = days * kSecondsPerDay + hour * 3600 + minute * 60;
    // Local time is ahead of UTC by the offset, so it is subtracted: 1970-01-01T01:00:00+01:00 has
    // local 3600 and utc 3600 - 60 * 60 = 0.
    std::int64_t utc = local - std::int64_t{offset} * 60;
    if (second == 60) {
      // utc is the start of the minute holding the leap second; it must be 23:59 UTC.
      if (((utc % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay != kSecondsPerDay - 60) {
        return std::unexpected("second 60 is a leap second, only valid at 23:59 UTC" +
                               at(second_pos));
      }
    }
    // A leap second gets the same count as the following midnight, so formatting it gives 00:00:00
    // of the next UTC day, shifted by the offset.
    utc += second;
    if (local + second >= (kLastDay + 1) * kSecondsPerDay) {
      // Only 9999-12-31T23:59:60Z gets here: it would read as the first second of year 10000.
      return std::unexpected("leap second after 9999-12-31 cannot be represented" + at(second_pos));
    }
    return DateTime{utc, nanos, offset};
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Requires !at_end(); callers test that first.
  char peek() const { return text_[pos_]; }
  std::string found() const { return at_end() ? "end of text" : describe(peek()); }

  Status digits(std::size_t count, const char* what, unsigned& out) {
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (at_end() || !is_digit(peek())) {
        // pos_ - i is the start of the field, while found() tells what stopped the reading: "20x4"
        // as a year is reported at its first character, found 'x'.
        return std::unexpected("expected " + std::to_string(count) + "-digit " + what +
                               at(pos_ - i) + ", found " + found());
      }
      out = out * 10 + static_cast<unsigned>(peek() - '0');
      ++pos_;
    }
    return {};
  }

  // Moves past c only on a match, so on failure pos_ still marks the offending character.
  Status expect(char c, const char* where) {
    if (!at_end() && peek() == c) {
      ++pos_;
      return {};
    }
    return std::unexpected(std::string("expected '") + c + "' " + where + at(pos_) + ", found " +
                           found());
  }

  // '.' and one or more digits; the first nine give the nanoseconds.
  Status fraction(std::uint32_t& nanos) {
    // Skips the '.', which run has already seen.
    ++pos_;
    const std::size_t start = pos_;
    std::uint32_t value = 0;
    std::size_t count = 0;
    while (!at_end() && is_digit(peek())) {
      // Digits after the ninth are consumed but dropped, so the value is cut, not rounded, and at
      // most 999999999 fits the 32 bits.
      if (count < 9) value = value * 10 + static_cast<std::uint32_t>(peek() - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) {
      return std::unexpected("expected a digit of the fractional second" + at(start) + ", found " +
                             found());
    }
    // Scales short fractions to nanoseconds: ".25" has value 25 and count 2, and seven
    // multiplications give 250000000.
    for (; count < 9; ++count) value *= 10;
    nanos = value;
    return {};
  }

  Status zone(std::int32_t& offset) {
    if (at_end()) return std::unexpected("missing time offset (Z or +hh:mm)" + at(pos_));
    const char c = peek();
    if (c == 'Z' || c == 'z') {
      ++pos_;
      offset = 0;
      return {};
    }
    if (c != '+' && c != '-') {
      return std::unexpected("expected a time offset (Z or +hh:mm)" + at(pos_) + ", found " +
                             describe(c));
    }
    ++pos_;
    unsigned hours = 0, minutes = 0;
    const std::size_t hour_pos = pos_;
    Status s = digits(2, "offset hour", hours);
    if (s && hours > 23) {
      s = std::unexpected("offset hour " + two_digits(hours) + " out of range 00-23" +
                          at(hour_pos));
    }
    if (s) s = expect(':', "in the time offset");
    const std::size_t minute_pos = pos_;
    if (s) s = digits(2, "offset minute", minutes);
    if (s && minutes > 59) {
      s = std::unexpected("offset minute " + two_digits(minutes) + " out of range 00-59" +
                          at(minute_pos));
    }
    if (!s) return s;
    const auto magnitude = static_cast<std::int32_t>(hours * 60 + minutes);
    // "-05:30" gives 330 and then -330. "-00:00" becomes plain 0, the same as Z, and is written
    // back as Z.
    offset = c == '-' ? -magnitude : magnitude;
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<DateTime, std::string> parse(std::string_view text) {
  return Parser(text).run();
}

std::expected<std::string, std::string> try_format(const DateTime& dt) {
  // This limit also keeps the number to nine digits, which the zero padding further down relies
  // on.
  if (dt.nanoseconds > 999'999'999u) {
    return std::unexpected("nanoseconds " + std::to_string(dt.nanoseconds) + " out of range");
  }
  if (dt.offset_minutes < -kMaxOffsetMinutes || dt.offset_minutes > kMaxOffsetMinutes) {
    return std::unexpected("offset of " + std::to_string(dt.offset_minutes) +
                           " minutes out of range");
  }
  // A rough bound first, so that adding the offset cannot overflow; then the exact one on the
  // local date.
  if (dt.unix_seconds < (kFirstDay - 1) * kSecondsPerDay ||
      dt.unix_seconds > (kLastDay + 2) * kSecondsPerDay) {
    return std::unexpected("date outside the years 0000-9999");
  }
  // The bound above is wider than the years allowed because UTC may fall on the day before or
  // after the local date.
  const std::int64_t local = dt.unix_seconds + std::int64_t{dt.offset_minutes} * 60;
  std::int64_t days = local / kSecondsPerDay;
  std::int64_t secs = local % kSecondsPerDay;
  // Division truncates towards zero, so times before 1970 need a step back: local = -1 gives days
  // 0 and secs -1, corrected to day -1 and 86399, or 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  if (days < kFirstDay || days > kLastDay) {
    return std::unexpected("date outside the years 0000-9999");
  }
  const std::chrono::year_month_day date{
      std::chrono::sys_days{std::chrono::days{static_cast<int>(days)}}};

  // The day check leaves 0 to 9999, so each half of the year fits two_digits.
  const auto year = static_cast<unsigned>(static_cast<int>(date.year()));
  std::string out = two_digits(year / 100) + two_digits(year % 100) + '-' +
                    two_digits(static_cast<unsigned>(date.month())) + '-' +
                    two_digits(static_cast<unsigned>(date.day())) + 'T' +
                    two_digits(static_cast<unsigned>(secs / 3600)) + ':' +
                    two_digits(static_cast<unsigned>(secs / 60 % 60)) + ':' +
                    two_digits(static_cast<unsigned>(secs % 60));
  if (dt.nanoseconds != 0) {
    std::string digits = std::to_string(dt.nanoseconds);
    // 5000000 is padded to "005000000" and then trimmed to "005", written as ".005". Since the
    // value is not zero, a digit remains after trimming.
    digits.insert(0, 9 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.' + digits;
  }
  if (dt.offset_minutes == 0) {
    out += 'Z';
  } else {
    const auto magnitude =
        static_cast<unsigned>(dt.offset_minutes < 0 ? -dt.offset_minutes : dt.offset_minutes);
    // The sign comes from the whole offset, because the hour part alone may be zero: -30 is
    // written "-00:30".
    out += dt.offset_minutes < 0 ? '-' : '+';
    out += two_digits(magnitude / 60) + ':' + two_digits(magnitude % 60);
  }
  return out;
}

std::string format(const DateTime& dt) {
  // The reason for a failure is lost here; a caller that needs it uses try_format.
  return try_format(dt).value_or(std::string());
}

}  // namespace dovra::rfc3339
