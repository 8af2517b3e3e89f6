#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dovra::rfc3339 {

// An instant with the UTC offset it was written in.
struct DateTime {
  std::int64_t unix_seconds = 0;    // seconds since 1970-01-01T00:00:00Z, no leap seconds
  std::uint32_t nanoseconds = 0;    // 0 to 999'999'999
  std::int32_t offset_minutes = 0;  // local time minus UTC, -1439 to 1439

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Parses an RFC 3339 date-time: "YYYY-MM-DD", a 'T', 't' or space, "hh:mm:ss", an optional
// fraction ('.' and one or more digits; digits beyond nanoseconds are dropped), and a required
// offset "Z", "z" or "+hh:mm"/"-hh:mm". Days are checked against the month, leap years
// included. Second 60 is accepted only where a leap second can fall, in the last minute of a
// UTC day (23:59:60Z, or the same instant in another offset); it reads as the first instant of
// the following second, since unix time has no leap seconds. A "-00:00" offset reads as zero.
std::expected<DateTime, std::string> parse(std::string_view text);

// RFC 3339 text for `dt` in its own offset: "YYYY-MM-DDThh:mm:ss", the fraction only when
// nanoseconds are non-zero (trailing zeros dropped), then "Z" for a zero offset or "+hh:mm" /
// "-hh:mm". Fails when a field is out of range or the local date falls outside years 0000-9999.
std::expected<std::string, std::string> try_format(const DateTime& dt);

// try_format() for a DateTime known to be valid (every parse() result is); an invalid one gives
// an empty string.
std::string format(const DateTime& dt);

}  // namespace dovra::rfc3339
