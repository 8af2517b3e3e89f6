// What the image service asks of the system: decoding an encoded image into RGBA and reading an
// image file. One implementation a system (image_posix.cpp: gdk-pixbuf and POSIX files,
// image_win32.cpp: the Windows Imaging Component and Win32 files); the limits and the service's
// answers stay in image.cpp.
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

// The bytes of a regular file of at most kMaxEncodedImageBytes, without waiting on pipes or
// devices. Errors are the whole text after "failed to read {path}: ", for system errors
// "{message} (os error {number})".
std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path);

}  // namespace dovra::shell::image_native
