#include "support/z85/z85.hpp"

#include <array>
#include <cstddef>

namespace dovra::z85 {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
static_assert(kAlphabet.size() == 85);

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

std::string describe(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
  constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 0xF];
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return {};
  std::string out(bytes.size() / 4 * 5, '\0');
  std::size_t o = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                          (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    for (std::size_t k = 5; k-- > 0;) {
      out[o + k] = kAlphabet[value % 85];
      value /= 85;
    }
    o += 5;
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  if (text.size() % 5 != 0) {
    return std::unexpected("Z85 text length " + std::to_string(text.size()) +
                           " is not a multiple of 5");
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 5 * 4);
  for (std::size_t i = 0; i < text.size(); i += 5) {
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      const std::uint8_t digit = kDecode[static_cast<unsigned char>(text[i + k])];
      if (digit == kInvalid) {
        return std::unexpected("invalid Z85 character " + describe(text[i + k]) + " at position " +
                               std::to_string(i + k));
      }
      value = value * 85 + digit;
    }
    if (value > 0xFFFFFFFFu) {
      return std::unexpected("Z85 group at position " + std::to_string(i) +
                             " does not fit in four bytes");
    }
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

}  // namespace dovra::z85
