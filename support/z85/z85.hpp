#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovra::z85 {

// Z85 text for `bytes` (ZeroMQ RFC 32): five characters per four bytes, so 16 bytes give 20
// characters. The length of `bytes` must be a multiple of 4; any other length gives an empty
// string.
std::string encode(std::span<const std::uint8_t> bytes);

// Bytes of Z85 text. Fails when the length is not a multiple of 5, on a character outside the
// Z85 alphabet, or on a group of five characters whose value does not fit in four bytes.
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace dovra::z85
