// Decoding with gdk-pixbuf and reading image files with POSIX calls.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>

#include "platform/platform.hpp"
#include "shell/image.hpp"
#include "shell/image_native.hpp"

namespace dovra::shell::image_native {

namespace {

std::string take_error(GError* error, std::string_view fallback) {
  if (error == nullptr) return std::string(fallback);
  std::string text = error->message != nullptr ? error->message : std::string(fallback);
  g_error_free(error);
  return text;
}

// The pixels of a decoded pixbuf as packed RGBA; an opaque pixbuf gets alpha 255.
std::vector<std::uint8_t> pixbuf_rgba(GdkPixbuf* pixbuf) {
  const auto width = static_cast<std::size_t>(gdk_pixbuf_get_width(pixbuf));
  const auto height = static_cast<std::size_t>(gdk_pixbuf_get_height(pixbuf));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const auto channels = static_cast<std::size_t>(gdk_pixbuf_get_n_channels(pixbuf));
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<std::uint8_t> out(width * height * 4);
  for (std::size_t y = 0; y < height; ++y) {
    const guint8* row = pixels + y * stride;
    for (std::size_t x = 0; x < width; ++x) {
      const guint8* p = row + x * channels;
      std::uint8_t* q = out.data() + (y * width + x) * 4;
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
      q[3] = alpha ? p[3] : 255;
    }
  }
  return out;
}

struct SizeCheck {
  std::string refused;  // set when the announced size is over the limits
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  if (width < 0 || height < 0) {
    check->refused = fmt::format("image dimensions {}x{} are invalid", width, height);
  } else if (auto fits = check_dimensions(static_cast<std::uint64_t>(width),
                                          static_cast<std::uint64_t>(height));
             !fits) {
    check->refused = fits.error();
  } else {
    return;
  }
  // Asking for an empty image makes the loaders stop before they allocate (or draw) what the
  // header claims.
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

}  // namespace

std::expected<Pixels, std::string> decode(std::span<const std::uint8_t> encoded) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  SizeCheck check;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &check);
  // In pieces, so that nothing more is decoded once the header has announced a size over the
  // limits (a loader may have reserved the full size already, but it stays untouched).
  constexpr std::size_t kPiece = 64 * 1024;
  GError* error = nullptr;
  bool written = true;
  for (std::size_t at = 0; at < encoded.size() && written && check.refused.empty(); at += kPiece) {
    const std::size_t n = std::min(kPiece, encoded.size() - at);
    written = gdk_pixbuf_loader_write(loader, encoded.data() + at, n, &error);
  }
  // Closing is needed even after a failed write; its own error then adds nothing.
  GError* close_error = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &close_error : nullptr);
  std::expected<Pixels, std::string> result;
  if (!check.refused.empty()) {
    if (error != nullptr) g_error_free(error);
    if (close_error != nullptr) g_error_free(close_error);
    result = std::unexpected(check.refused);
  } else if (!written) {
    result = std::unexpected(take_error(error, "unknown error"));
  } else if (!closed) {
    result = std::unexpected(take_error(close_error, "unknown error"));
  } else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader); pixbuf == nullptr) {
    result = std::unexpected("no image in the data");
  } else if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
             gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_n_channels(pixbuf) < 3) {
    result = std::unexpected("unsupported pixel format");
  } else {
    result = Pixels{pixbuf_rgba(pixbuf), static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf)),
                    static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf))};
  }
  g_object_unref(loader);
  return result;
}

}  // namespace dovra::shell::image_native
