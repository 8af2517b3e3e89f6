// What the image service asks of the system: decoding an encoded image into RGBA. One
// implementation a system (image_posix.cpp: gdk-pixbuf, image_win32.cpp: the Windows Imaging
// Component); the limits, reading files (through platform/) and the service's answers stay in
// image.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace dovra::shell::image_native {

// Refuses empty sizes and sizes over the shell's limits (image.hpp).
std::expected<void, std::string> check_dimensions(std::uint64_t width, std::uint64_t height);

struct Pixels {
  std::vector<std::uint8_t> rgba;  // straight alpha, rows packed
  std::uint32_t width = 0, height = 0;
};

// Decodes the first image of `encoded` (not empty, at most kMaxEncodedImageBytes). A header that
// announces a size refused by check_dimensions stops the decoder before it allocates the pixels;
// the error then is check_dimensions' text. Other errors are the decoder's own text.
std::expected<Pixels, std::string> decode(std::span<const std::uint8_t> encoded);

}  // namespace dovra::shell::image_native
