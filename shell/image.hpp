// Images that pages hold by id: RGBA pixels, 8 bits a channel, not premultiplied, rows packed
// without padding. The "image" service makes them from pixels, encoded bytes or files; the menu
// service reads them for its icon items.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shell/resources.hpp"

namespace dovra::shell {

class Service;

// The largest image the shell holds: each side at most kMaxImageSide pixels and the pixels at
// most kMaxImageBytes bytes (4096x4096). Pixels travel to pages as JSON arrays, one number a byte,
// which is what keeps the limit low.
inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImageBytes = 64ull << 20;
// The largest encoded image (bytes or file) that is decoded.
inline constexpr std::uint64_t kMaxEncodedImageBytes = 64ull << 20;

class Image final : public Resource {
 public:
  // Checks the dimensions against the limits and the pixel count against the RGBA length.
  static std::expected<std::shared_ptr<Image>, std::string> make(std::vector<std::uint8_t> rgba,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height);
  // Decodes PNG, ICO, JPEG, BMP, GIF... (whatever gdk-pixbuf reads) into RGBA.
  static std::expected<std::shared_ptr<Image>, std::string> decode(
      std::span<const std::uint8_t> encoded);
  static std::expected<std::shared_ptr<Image>, std::string> load(const std::filesystem::path& path);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::vector<std::uint8_t>& rgba() const { return rgba_; }

  Image(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height)
      : rgba_(std::move(rgba)), width_(width), height_(height) {}

 private:
  std::vector<std::uint8_t> rgba_;
  std::uint32_t width_ = 0, height_ = 0;
};

// The "image" service: new, from_bytes, from_path, rgba, size.
std::unique_ptr<Service> make_image_service();

}  // namespace dovra::shell
