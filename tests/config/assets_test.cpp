#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "config/build_settings.hpp"
#include "config/config.hpp"

namespace dovra::config {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t be32(std::string_view s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint8_t(s[at + 3]);
}

std::uint32_t le(std::string_view s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | std::uint8_t(s[at + i]);
  return v;
}

// The placeholder page as the build embeds it: the source with the configured origin.
std::string expected_page() {
  std::string page = read_file(DOVRA_SOURCE_DIR "/config/assets/index.html");
  const std::string from = "\"https://dovra.app\"";
  auto at = page.find(from);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) {
    page.replace(at, from.size(), "\"" + std::string(kWebAppOrigin) + "\"");
  }
  return page;
}

TEST(EmbeddedAssets, HoldTheCompressedPlaceholderPage) {
  shell::AssetTable assets = embedded_assets();
  ASSERT_EQ(assets.entries().size(), 1u);
  EXPECT_EQ(assets.entries()[0].key, "/index.html");
  EXPECT_TRUE(assets.script_hashes().empty());
  EXPECT_TRUE(assets.style_hashes().empty());

  auto page = assets.get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, expected_page());
  EXPECT_LT(assets.entries()[0].compressed.size(), page->size() / 2);

  for (std::string_view key : {"index.html", "/", "/index.htm", ""}) {
    EXPECT_FALSE(assets.get(key).has_value()) << key;
  }
}

TEST(EmbeddedAssets, DamagedStreamsGiveNothing) {
  auto entry = embedded_assets().entries()[0];
  std::vector<std::uint8_t> bytes(entry.compressed.begin(), entry.compressed.end());
  std::vector<std::uint8_t> truncated(bytes.begin(), bytes.end() - 8);
  std::vector<std::uint8_t> trailing = bytes;
  trailing.push_back(0);
  std::vector<std::uint8_t> garbage(64, 0xff);
  for (const auto* stream : {&truncated, &trailing, &garbage}) {
    shell::AssetTable::Entry one{"/index.html", *stream};
    EXPECT_FALSE(shell::AssetTable(std::span(&one, 1)).get("/index.html").has_value());
  }
}

TEST(PlaceholderPage, Layout) {
  std::string page = *embedded_assets().get("/index.html");
  EXPECT_FALSE(page.ends_with("\n"));
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    auto crlf = page.find("\r\n", start);
    lines.push_back(page.substr(start, crlf == std::string::npos ? crlf : crlf - start));
    if (crlf == std::string::npos) break;
    start = crlf + 2;
  }
  ASSERT_EQ(lines.size(), 30u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find_first_of("\r\n\t"), std::string::npos) << line;
    EXPECT_TRUE(std::ranges::all_of(line, [](char c) { return c >= 0x20 && c < 0x7f; })) << line;
    std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
    EXPECT_EQ(indent % 4, 0u) << line;
  }
  EXPECT_EQ(lines.front(), "<!DOCTYPE html>");
  EXPECT_EQ(lines.back(), "</html>");
  for (std::string_view needle :
       {"<html lang=\"en\">", "<meta charset=\"UTF-8\">", "<title>Dovra</title>",
        "<h1>Loading Dovra...</h1>", "background-color: #313338;", "font-family: sans-serif;"}) {
    EXPECT_NE(page.find(needle), std::string::npos) << needle;
  }
  // The colour the window shows before the page paints is the page's own.
  EXPECT_NE(page.find("background-color: " + std::string(kPlaceholderBackground) + ";"),
            std::string::npos);
  std::string redirect = "window.location.href = \"" + std::string(kWebAppOrigin) + "\";";
  EXPECT_NE(page.find(redirect), std::string::npos);
  // The body rule's declarations, in order.
  std::size_t at = page.find("body {");
  for (std::string_view declaration :
       {"background-color: #313338;", "color: white;", "display: flex;", "justify-content: center;",
        "align-items: center;", "height: 100vh;", "margin: 0;", "font-family: sans-serif;"}) {
    at = page.find(declaration, at);
    ASSERT_NE(at, std::string::npos) << declaration;
    at += declaration.size();
  }
}

// Decodes an 8-bit RGBA, non-interlaced PNG; empty on anything else.
std::vector<std::uint8_t> decode_png(std::string_view png, std::uint32_t& width,
                                     std::uint32_t& height) {
  if (!png.starts_with("\x89PNG\r\n\x1a\n")) return {};
  std::string idat;
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    std::uint32_t length = be32(png, pos);
    std::string_view tag = png.substr(pos + 4, 4);
    std::string_view body = png.substr(pos + 8, length);
    if (tag == "IHDR") {
      width = be32(body, 0);
      height = be32(body, 4);
      if (body.substr(8, 5) != std::string_view("\x08\x06\x00\x00\x00", 5)) return {};
    } else if (tag == "IDAT") {
      idat += body;
    }
    pos += 12 + length;
  }
  const std::size_t stride = std::size_t(width) * 4;
  std::vector<std::uint8_t> raw((stride + 1) * height);
  uLongf raw_size = raw.size();
  if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
          Z_OK ||
      raw_size != raw.size()) {
    return {};
  }
  std::vector<std::uint8_t> out(stride * height);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    for (std::size_t i = 0; i < stride; ++i) {
      int a = i >= 4 ? out[y * stride + i - 4] : 0;
      int b = y > 0 ? out[(y - 1) * stride + i] : 0;
      int c = i >= 4 && y > 0 ? out[(y - 1) * stride + i - 4] : 0;
      int p = 0;
      switch (filter) {
        case 0:
          p = 0;
          break;
        case 1:
          p = a;
          break;
        case 2:
          p = b;
          break;
        case 3:
          p = (a + b) / 2;
          break;
        case 4: {
          int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
          p = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
          break;
        }
        default:
          return {};
      }
      out[y * stride + i] = std::uint8_t(raw[y * (stride + 1) + 1 + i] + p);
    }
  }
  return out;
}

TEST(Icons, IcoHoldsSixPngImagesInOrder) {
  std::string ico = read_file(DOVRA_SOURCE_DIR "/config/icons/icon.ico");
  ASSERT_GE(ico.size(), 6u + 6 * 16);
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);
  ASSERT_EQ(le(ico, 4, 2), 6u);
  const std::uint32_t sizes[] = {32, 16, 24, 48, 64, 256};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(sizes[i]);
    std::size_t e = 6 + 16 * i;
    std::uint32_t declared = sizes[i] == 256 ? 0 : sizes[i];
    EXPECT_EQ(le(ico, e, 1), declared);
    EXPECT_EQ(le(ico, e + 1, 1), declared);
    EXPECT_EQ(le(ico, e + 4, 2), 1u);   // planes
    EXPECT_EQ(le(ico, e + 6, 2), 32u);  // bits per pixel
    std::string_view png = std::string_view(ico).substr(le(ico, e + 12, 4), le(ico, e + 8, 4));
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(decode_png(png, w, h).size(), std::size_t(sizes[i]) * sizes[i] * 4);
    EXPECT_EQ(w, sizes[i]);
    EXPECT_EQ(h, sizes[i]);
  }
}

TEST(Icons, DefaultWindowIconIsThe32PixelImage) {
  shell::IconImage icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);

  std::string ico = read_file(DOVRA_SOURCE_DIR "/config/icons/icon.ico");
  std::string png = ico.substr(le(ico, 6 + 12, 4), le(ico, 6 + 8, 4));
  EXPECT_EQ(png, read_file(DOVRA_SOURCE_DIR "/config/icons/32x32.png"));
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> pixels = decode_png(png, w, h);
  EXPECT_TRUE(std::ranges::equal(pixels, icon.rgba));
  // The logo is opaque in the middle.
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(Icons, PngFilesHaveTheirNamedSizes) {
  for (auto [name, side] : {std::pair{"32x32.png", 32u}, std::pair{"128x128.png", 128u},
                            std::pair{"128x128@2x.png", 256u}}) {
    std::uint32_t w = 0, h = 0;
    auto pixels =
        decode_png(read_file(DOVRA_SOURCE_DIR "/config/icons/" + std::string(name)), w, h);
    EXPECT_EQ(pixels.size(), std::size_t(side) * side * 4) << name;
    EXPECT_EQ(w, side) << name;
  }
  std::string icns = read_file(DOVRA_SOURCE_DIR "/config/icons/icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  EXPECT_EQ(be32(icns, 4), icns.size());
  std::size_t elements = 0;
  for (std::size_t pos = 8; pos + 8 <= icns.size(); pos += be32(icns, pos + 4)) {
    ASSERT_GE(be32(icns, pos + 4), 8u);
    EXPECT_EQ(icns.substr(pos + 8, 4), "\x89PNG");
    ++elements;
  }
  EXPECT_GT(elements, 0u);
}

}  // namespace
}  // namespace dovra::config
