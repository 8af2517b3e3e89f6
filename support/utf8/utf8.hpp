// Well-formed UTF-8 (RFC 3629): telling it apart from other bytes and making text of bytes the
// way the Unicode Standard recommends, one U+FFFD for each maximal ill-formed part.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dovra::utf8 {

// The sequence at the start of a non-empty `s`: its length when it is a well-formed character;
// otherwise the length of its maximal ill-formed part (at least 1).
struct Sequence {
  std::size_t length;
  bool valid;
};
Sequence next_sequence(std::string_view s);

bool is_valid(std::string_view s);

// `s` with each maximal ill-formed part replaced by U+FFFD.
std::string to_valid(std::string_view s);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace dovra::utf8
