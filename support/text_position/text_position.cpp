/*
 * Builds short text pieces for error messages.
 */
#include "support/text_position/text_position.hpp"

namespace dovra::text_position {

std::string describe(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and break the indexing into kHex.
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
  constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 0xF];
}

std::string at(std::size_t pos) {
  return " at position " + std::to_string(pos);
}

}  // namespace dovra::text_position
