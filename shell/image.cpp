// Images: checked construction, the limits on decoding and reading, and the "image" service.
// The decoder and the file reading are the system's (image_native.hpp).
#include "shell/image.hpp"

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "shell/app.hpp"
#include "shell/image_native.hpp"

namespace dovra::shell {

namespace image_native {

// Takes 64-bit sizes so that callers can pass what a header claims without narrowing it first.
std::expected<void, std::string> check_dimensions(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) {
    return std::unexpected(fmt::format("image dimensions {}x{} are empty", width, height));
  }
  // The sides are tested first, which keeps the product from overflowing: with both at most 16384
  // it is at most 2^30. 4096x4096 needs exactly 64 MiB and passes, as does 16384x1024; 16384x1025
  // is refused.
  if (width > kMaxImageSide || height > kMaxImageSide || width * height * 4 > kMaxImageBytes) {
    return std::unexpected(
        fmt::format("image dimensions {}x{} are too large (at most {} pixels "
                    "a side and {} bytes of pixels)",
                    width, height, kMaxImageSide, kMaxImageBytes));
  }
  return {};
}

}  // namespace image_native

namespace {

// A path as UTF-8 text for messages (path::string() would use the ANSI code page on Windows).
std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  // Copies char8_t units into char one by one; the bytes stay the same.
  return {text.begin(), text.end()};
}

}  // namespace

std::expected<std::shared_ptr<Image>, std::string> Image::make(std::vector<std::uint8_t> rgba,
                                                               std::uint32_t width,
                                                               std::uint32_t height) {
  // Must come before the multiplication below, which relies on bounded sides.
  if (auto fits = image_native::check_dimensions(width, height); !fits) {
    return std::unexpected(fits.error());
  }
  const std::uint64_t expected = std::uint64_t{width} * height * 4;  // bounded by the check
  // The length has to match exactly, so a longer buffer is refused too: a 2x2 image needs 16
  // bytes, no more and no less.
  if (rgba.size() != expected) {
    return std::unexpected(fmt::format(
        "the RGBA data has {} bytes, but a {}x{} image needs width * height * 4 = {} bytes",
        rgba.size(), width, height, expected));
  }
  // The constructor checks nothing itself; going through here is what ties the buffer's length to
  // the dimensions.
  return std::make_shared<Image>(std::move(rgba), width, height);
}

std::expected<std::shared_ptr<Image>, std::string> Image::decode(
    std::span<const std::uint8_t> encoded) {
  // The system decoder expects input that is neither empty nor over the limit, so both are settled
  // before it is called.
  if (encoded.empty()) return std::unexpected("failed to decode the image: no bytes");
  if (encoded.size() > kMaxEncodedImageBytes) {
    return std::unexpected(fmt::format("failed to decode the image: {} bytes is more than {}",
                                       encoded.size(), kMaxEncodedImageBytes));
  }
  auto pixels = image_native::decode(encoded);
  if (!pixels) return std::unexpected("failed to decode the image: " + pixels.error());
  // The decoder's output passes the same checks as pixels handed in by a page.
  return make(std::move(pixels->rgba), pixels->width, pixels->height);
}

std::expected<std::shared_ptr<Image>, std::string> Image::load(const std::filesystem::path& path) {
  // The same limit as in decode(), applied while reading, so an oversized file is reported as a
  // read failure and never reaches the decoder.
  auto bytes = platform::read_file(
      path, {.regular_only = true, .max_bytes = std::uint64_t{kMaxEncodedImageBytes}});
  if (!bytes) {
    const platform::ReadError& error = bytes.error();
    std::string why;
    switch (error.kind) {
      case platform::ReadError::Kind::kMissing:
      case platform::ReadError::Kind::kSystem:
        why = platform::describe(error.error);
        break;
      case platform::ReadError::Kind::kNotRegular:
        why = "not a regular file";
        break;
      case platform::ReadError::Kind::kTooLarge:
        why = fmt::format("{} bytes is more than {}", error.size, kMaxEncodedImageBytes);
        break;
    }
    return std::unexpected(fmt::format("failed to read {}: {}", path_text(path), why));
  }
  auto image =
      decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  // The path goes in front of decode()'s own text, giving "<path>: failed to decode the image:
  // ...".
  if (!image) return std::unexpected(fmt::format("{}: {}", path_text(path), image.error()));
  return image;
}

namespace {

json::Value bytes_json(const std::vector<std::uint8_t>& bytes) {
  json::Value list = json::Value::array();
  // Reserved up front through the underlying array, because a large image means millions of
  // elements: 1024x1024 already gives 4194304.
  list.get_ref<json::Value::array_t&>().reserve(bytes.size());
  for (std::uint8_t b : bytes) list.push_back(b);
  return list;
}

// Serves images to pages by id. The commands that make an image store it in the calling web view's
// resources and answer with the result of add(); the reading commands look the id up in the
// resources of the web view that calls them.
class ImageService final : public Service {
 public:
  ImageService() : Service("image") {
    add_command("new", [](Call& c) -> CommandResult {
      DOVRA_TRY(rgba, arg<std::vector<std::uint8_t>>(c, "rgba"));
      DOVRA_TRY(width, arg<std::uint32_t>(c, "width"));
      DOVRA_TRY(height, arg<std::uint32_t>(c, "height"));
      DOVRA_TRY(image, Image::make(std::move(rgba), width, height));
      return c.webview->resources().add(std::move(image));
    });
    add_command("from_bytes", [](Call& c) -> CommandResult {
      DOVRA_TRY(bytes, arg<std::vector<std::uint8_t>>(c, "bytes"));
      DOVRA_TRY(image, Image::decode(bytes));
      return c.webview->resources().add(std::move(image));
    });
    add_command("from_path", [](Call& c) -> CommandResult {
      DOVRA_TRY(path, arg<std::string>(c, "path"));
      // Refused as a bad argument, before the file system is asked.
      if (path.empty()) return std::unexpected(invalid_args_message(c, "path", "empty path"));
      // Going through u8string makes the path be read as UTF-8 on every system; a plain char
      // string would be taken in the ANSI code page on Windows.
      DOVRA_TRY(image, Image::load(std::filesystem::path(std::u8string(path.begin(), path.end()))));
      return c.webview->resources().add(std::move(image));
    });
    add_command("rgba", [](Call& c) -> CommandResult {
      DOVRA_TRY(rid, arg<std::uint32_t>(c, "rid"));
      DOVRA_TRY(image, c.webview->resources().get<Image>(rid));
      // The answer is a flat array, row after row with four numbers a pixel, so a page needs
      // "size" as well to lay it out.
      return bytes_json(image->rgba());
    });
    add_command("size", [](Call& c) -> CommandResult {
      DOVRA_TRY(rid, arg<std::uint32_t>(c, "rid"));
      DOVRA_TRY(image, c.webview->resources().get<Image>(rid));
      return json::Value{{"width", image->width()}, {"height", image->height()}};
    });
  }
};

}  // namespace

// The class is local to this file, so callers get it only through this function and the Service
// interface.
std::unique_ptr<Service> make_image_service() {
  return std::make_unique<ImageService>();
}

}  // namespace dovra::shell
