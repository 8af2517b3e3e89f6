/*
 * Converts between bytes and padded Base64 text. Both directions work on whole groups, three bytes
 * to four symbols, and then treat the remainder separately. Decoding is strict: it refuses stray
 * symbols, wrong lengths, excess padding and nonzero leftover bits, so an accepted text is exactly
 * what encode would write for those bytes. Empty input gives empty output both ways.
 */
#include "support/base64/base64.hpp"

#include <array>
#include <string>

namespace dovra::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> kValues = make_values();

std::uint8_t value_of(char c) {
  // Plain char may be signed; without the cast, a byte above 0x7F could become a negative index.
  return kValues[static_cast<unsigned char>(c)];
}

std::string invalid_symbol(std::string_view text, std::size_t offset) {
  return "Invalid symbol " + std::to_string(static_cast<unsigned char>(text[offset])) +
         ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
  out.resize((bytes.size() + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Absent bytes count as zero bits. The single byte 0x4D gives the values 19 and 16, hence
    // "TQ==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  // Only the run of "=" that ends the text is padding; every other "=" is a stray symbol.
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  const std::size_t padding = text.size() - symbols;

  std::vector<std::uint8_t> out;
  // Upper bound, cut to the written length at the end: a remainder of three symbols fills both
  // extra bytes, one of two symbols only the first.
  out.resize(symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : 2));
  std::uint8_t* o = out.data();
  const char* s = text.data();
  std::size_t i = 0;
  for (; i + 4 <= symbols; i += 4) {
    const std::uint8_t a = value_of(s[i]), b = value_of(s[i + 1]), c = value_of(s[i + 2]),
                       d = value_of(s[i + 3]);
    if (((a | b | c | d) & 0xC0) != 0) {  // only kInvalid has these bits
      // Needs no end test, because the check above proves that one of these four symbols is
      // invalid. In "TQ==TQ==" it stops at offset 2, the first inner "=".
      for (std::size_t k = i;; ++k) {
        if (value_of(s[k]) == kInvalid) return std::unexpected(invalid_symbol(text, k));
      }
    }
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                            (std::uint32_t{c} << 6) | std::uint32_t{d};
    *o++ = static_cast<std::uint8_t>(v >> 16);
    *o++ = static_cast<std::uint8_t>(v >> 8);
    *o++ = static_cast<std::uint8_t>(v);
  }
  // Leftover symbols are checked ahead of the length, so a text with both faults reports the
  // symbol.
  for (std::size_t k = i; k < symbols; ++k) {
    if (value_of(s[k]) == kInvalid) return std::unexpected(invalid_symbol(text, k));
  }

  if (text.size() % 4 != 0) {
    return std::unexpected("Invalid input length: " + std::to_string(text.size()));
  }
  // "T===" passes the length check and is caught here, so a remainder of one symbol never reaches
  // the code below.
  if (padding > 2) return std::unexpected("Invalid padding");

  // With a length that is a multiple of four and at most two "=", the final group holds two or
  // three symbols when there is padding: one or two more bytes.
  const std::size_t tail = symbols - i;
  if (tail > 0) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < tail; ++k) v |= std::uint32_t{value_of(s[i + k])} << (18 - 6 * k);
    const std::size_t last = symbols - 1;
    // Two symbols carry 12 bits for one byte, leaving 4 unused; three carry 18 for two bytes,
    // leaving 2. These must be zero: "TR==" ends in 17, whose low bit is set, so it is refused,
    // while "TQ==" passes.
    const std::uint8_t unused_bits = tail == 2 ? 0x0F : 0x03;
    if ((value_of(s[last]) & unused_bits) != 0) {
      return std::unexpected("Invalid last symbol " +
                             std::to_string(static_cast<unsigned char>(s[last])) + ", offset " +
                             std::to_string(last) + ".");
    }
    *o++ = static_cast<std::uint8_t>(v >> 16);
    if (tail == 3) *o++ = static_cast<std::uint8_t>(v >> 8);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace dovra::base64
