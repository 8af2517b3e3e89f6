/*
 * Decides byte by byte what gets percent-encoded. A table built at compile time gives each byte
 * value one bit per encode set, so in_set() is a single lookup, and append_byte() uses it to
 * choose between the raw byte and its %XX form.
 */
#pragma once

// Byte tables of the percent-encode sets, shared by the parser and the public encoder.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/url/url.hpp"

namespace dovra::url::detail {

// One table byte holds eight bits, so enum values have to stay within 0 to 7.
constexpr std::uint8_t set_bit(EncodeSet set) {
  return std::uint8_t(1u << unsigned(set));
}

constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> table{};
  auto add = [&table](std::string_view chars, std::initializer_list<EncodeSet> sets) {
    std::uint8_t bits = 0;
    for (EncodeSet set : sets) bits |= set_bit(set);
    for (char c : chars) table[static_cast<unsigned char>(c)] |= bits;
  };
  for (unsigned c = 0; c < 256; ++c) {
    // Controls, DEL and bytes from 0x80 up belong to every set. kC0Control holds nothing more, as
    // no add() call below names it.
    if (c < 0x20 || c > 0x7E) table[c] = 0xFF;
  }
  using enum EncodeSet;
  add(" \"<>", {kFragment, kQuery, kSpecialQuery, kPath, kUserinfo, kComponent, kFormUrlencoded});
  add("`", {kFragment, kPath, kUserinfo, kComponent, kFormUrlencoded});
  add("#", {kQuery, kSpecialQuery, kPath, kUserinfo, kComponent, kFormUrlencoded});
  add("'", {kSpecialQuery, kFormUrlencoded});
  add("?^{}", {kPath, kUserinfo, kComponent, kFormUrlencoded});
  add("/:;=@[\\]|", {kUserinfo, kComponent, kFormUrlencoded});
  // '%' is outside the path and query sets, so escapes already present in such text pass through
  // append_byte() unchanged.
  add("$%&+,", {kComponent, kFormUrlencoded});
  add("!()~", {kFormUrlencoded});
  return table;
}

inline constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

inline bool in_set(unsigned char c, EncodeSet set) {
  return (kEncodeTable[c] & set_bit(set)) != 0;
}

inline void append_encoded_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char encoded[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
  out.append(encoded, 3);
}

inline void append_byte(std::string& out, unsigned char c, EncodeSet set) {
  if (in_set(c, set)) {
    append_encoded_byte(out, c);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

}  // namespace dovra::url::detail
