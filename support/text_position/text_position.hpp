// How the support parsers point into the text they refuse: the character found and where.
#pragma once

#include <cstddef>
#include <string>

namespace dovra::text_position {

// Printable ASCII between single quotes ("'x'"), anything else as its byte ("byte 0x0A").
std::string describe(char c);
// " at position {pos}", counted in bytes from 0.
std::string at(std::size_t pos);

}  // namespace dovra::text_position
