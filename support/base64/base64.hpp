#pragma once

// Standard Base64 (A-Z, a-z, 0-9, "+", "/") with "=" padding required and no white space.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovra::base64 {

// The padded Base64 text of `bytes`.
std::string encode(std::span<const std::uint8_t> bytes);

// Decodes a padded Base64 text. The checks run in this order, the first that fails decides:
//  1. every byte is an alphabet symbol, or "=" in the run of "=" that ends the text:
//     "Invalid symbol {byte value}, offset {offset}." for the first one that is not;
//  2. the length is a multiple of four: "Invalid input length: {length}";
//  3. at most two "=" end the text: "Invalid padding";
//  4. the bits of the last symbol that fall outside the decoded bytes are zero:
//     "Invalid last symbol {byte value}, offset {offset}.".
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace dovra::base64
