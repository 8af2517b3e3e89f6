/*
 * Turns version text into a Version, writes one back as text, and ranks two of them. parse() runs
 * a Parser whose cursor moves forward through the text; its steps return a Status, so the first
 * failure skips the later steps and becomes the result. Ranking works on the parsed values:
 * precedence() compares the three numbers and then the pre-release lists, and is_newer() looks at
 * build metadata when that ends in a tie. Both kinds of list go through compare_lists(), with an
 * identifier rule for each.
 */
#include "support/semver/semver.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "support/text_position/text_position.hpp"

namespace dovra::semver {
namespace {

using Status = std::expected<void, std::string>;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// An empty string also counts as all digits; the parser refuses empty identifiers before it asks.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

using text_position::at;
using text_position::describe;

// Value of a run of digits: no leading zero, must fit in 64 bits.
Status to_number(std::string_view digits, std::size_t start, const char* what, std::uint64_t& out) {
  if (digits.size() > 1 && digits.front() == '0') {
    return std::unexpected(std::string("invalid leading zero in ") + what + at(start));
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Testing before multiplying keeps the value from wrapping. 18446744073709551615 passes: for
    // its last digit 5 the limit is 1844674407370955161, exactly the value so far. With a last
    // digit of 6 the limit drops to 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::unexpected(std::string(what) + at(start) + " does not fit in 64 bits");
    }
    value = value * 10 + digit;
  }
  out = value;
  return {};
}

// Holds a view, not a copy, so the text has to outlive the parser; what goes into the Version is
// copied out of it. run() does not reset pos_, so a parser is good for one run.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Version, std::string> run() {
    if (text_.empty()) return std::unexpected("empty version text");
    Version v;
    Status s = number("major version", v.major);
    if (s) s = dot("major version");
    if (s) s = number("minor version", v.minor);
    if (s) s = dot("minor version");
    if (s) s = number("patch version", v.patch);
    // Once the '-' is taken, at least one identifier must follow, so "1.0.0-" fails with an empty
    // identifier at position 6. Pre-release has to be tried before build metadata, because a '-'
    // after the '+' is part of a build identifier.
    if (s && accept('-')) s = pre_release(v.pre);
    if (s && accept('+')) s = build(v.build);
    if (!s) return std::unexpected(std::move(s).error());
    // number() stops at the first non-digit, so in "1.2.3x" the 'x' at position 5 is left over and
    // reported here.
    if (!at_end()) {
      const char* after = !v.build.empty() ? "build metadata"
                          : !v.pre.empty() ? "pre-release"
                                           : "patch version";
      return std::unexpected("unexpected character " + describe(peek()) + " after " + after +
                             at(pos_));
    }
    return v;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Has no bounds check of its own, so callers test at_end() first.
  char peek() const { return text_[pos_]; }
  std::string found() const { return at_end() ? "end of text" : describe(peek()); }

  bool accept(char c) {
    if (at_end() || peek() != c) return false;
    ++pos_;
    return true;
  }

  Status number(const char* what, std::uint64_t& out) {
    const std::size_t start = pos_;
    if (at_end() || !is_digit(peek())) {
      return std::unexpected(std::string("expected a digit for ") + what + at(pos_) + ", found " +
                             found());
    }
    while (!at_end() && is_digit(peek())) ++pos_;
    return to_number(text_.substr(start, pos_ - start), start, what, out);
  }

  Status dot(const char* after) {
    if (accept('.')) return {};
    return std::unexpected(std::string("expected '.' after ") + after + at(pos_) + ", found " +
                           found());
  }

  // Reads dot-separated identifiers up to the end (or a '+' when `plus_ends`) and hands each one,
  // with its start position, to `take`.
  template <typename Take>
  Status identifiers(const char* what, bool plus_ends, Take take) {
    while (true) {
      const std::size_t start = pos_;
      while (!at_end() && is_identifier_char(peek())) ++pos_;
      // A '+' ends pre-release text but is an invalid character within build metadata, so
      // "1.0.0+a+b" is refused at position 7.
      const bool boundary = at_end() || peek() == '.' || (plus_ends && peek() == '+');
      if (!boundary) {
        return std::unexpected("invalid character " + describe(peek()) + " in " + what + at(pos_));
      }
      if (pos_ == start) {
        return std::unexpected(std::string("empty ") + what + " identifier" + at(start));
      }
      if (Status s = take(text_.substr(start, pos_ - start), start); !s) return s;
      // A '.' commits the loop to another identifier, so a trailing dot, as in "1.0.0-a.", ends in
      // the empty-identifier error.
      if (!accept('.')) return {};
    }
  }

  Status pre_release(std::vector<Identifier>& out) {
    return identifiers("pre-release", true, [&out](std::string_view id, std::size_t start) {
      Identifier ident;
      ident.text = std::string(id);
      // The leading-zero and 64-bit rules apply to digits-only identifiers: "01" is refused, while
      // "01a" is kept as text.
      if (all_digits(id)) {
        ident.numeric = true;
        if (Status s = to_number(id, start, "numeric pre-release identifier", ident.number); !s) {
          return s;
        }
      }
      out.push_back(std::move(ident));
      return Status{};
    });
  }

  Status build(std::vector<std::string>& out) {
    return identifiers("build metadata", false, [&out](std::string_view id, std::size_t) {
      out.emplace_back(id);
      return Status{};
    });
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

constexpr std::strong_ordering kLess = std::strong_ordering::less;
constexpr std::strong_ordering kGreater = std::strong_ordering::greater;

std::strong_ordering compare_identifiers(const Identifier& a, const Identifier& b) {
  // By value 2 ranks below 10; compared as text, "10" would come first.
  if (a.numeric && b.numeric) return a.number <=> b.number;
  if (a.numeric != b.numeric) return a.numeric ? kLess : kGreater;
  return a.text.compare(b.text) <=> 0;
}

// Build metadata identifiers are kept as text: digits-only ones may carry leading zeros and need
// not fit in 64 bits, so they compare by value through their significant digits.
std::strong_ordering compare_build_identifiers(std::string_view a, std::string_view b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros the longer run is the larger number, and runs of equal length compare
    // digit by digit. "007" and "7" come out equal, as do "0" and "00": with nothing but zeros the
    // search returns npos, which min() turns into the full size.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric) return a_numeric ? kLess : kGreater;
  return a.compare(b) <=> 0;
}

// Element-wise, then a list that is the start of a longer one ranks lower.
template <typename T, typename Compare>
std::strong_ordering compare_lists(const std::vector<T>& a, const std::vector<T>& b,
                                   Compare compare) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto c = compare(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::string Version::to_string() const {
  std::string out =
      std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) {
    out += i == 0 ? '-' : '.';
    // Numeric identifiers are written from `number`, the field operator== compares, so their
    // `text` has no effect on the output.
    out += pre[i].numeric ? std::to_string(pre[i].number) : pre[i].text;
  }
  for (std::size_t i = 0; i < build.size(); ++i) {
    out += i == 0 ? '+' : '.';
    out += build[i];
  }
  return out;
}

std::expected<Version, std::string> parse(std::string_view text) {
  return Parser(text).run();
}

std::strong_ordering precedence(const Version& a, const Version& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without pre-release identifiers ranks above one with them.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? kGreater : kLess;
  return compare_lists(a.pre, b.pre, compare_identifiers);
}

bool is_newer(const Version& candidate, const Version& current) {
  if (const auto c = precedence(candidate, current); c != 0) return c > 0;
  // No build metadata is the empty list, which ranks below any other list.
  return compare_lists(candidate.build, current.build,
                       [](const std::string& a, const std::string& b) {
                         return compare_build_identifiers(a, b);
                       }) > 0;
}

// Not the same question as is_newer(): 1.0.0+007 and 1.0.0+7 differ here, because build
// identifiers are compared as text, yet neither is newer than the other.
bool is_different(const Version& a, const Version& b) {
  return !(a == b);
}

}  // namespace dovra::semver
