// The "image" service through the bridge from the placeholder page: images from pixels, from
// encoded bytes and from files; sizes, pixels, and the refusals of bad input.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fmt/format.h>
#include <filesystem>
#include <fstream>

#include "tests/shell/test_app.hpp"

#ifdef _WIN32
#include <windows.h>  // after the runtime's headers, which bring winsock2.h first
#endif

namespace dovra::shell {
namespace {

using testing::make_app;
using testing::outcome;
using testing::TestApp;

json::Value ok_value(const std::optional<BridgeReply>& reply) {
  EXPECT_TRUE(reply && reply->ok) << outcome(reply);
  return reply && reply->ok ? reply->value : json::Value();
}

std::vector<std::uint8_t> rgba_of(const json::Value& value) {
  std::vector<std::uint8_t> out;
  for (const auto& b : value) out.push_back(b.get<std::uint8_t>());
  return out;
}

// A 3x2 image with distinct pixels and alpha values.
const std::vector<std::uint8_t> kPixels = {
    255, 0,  0,  255, 0,  255, 0,  128, 0,  0,  255, 0,  //
    10,  20, 30, 255, 40, 50,  60, 255, 70, 80, 90,  1,
};

void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG of 8-bit RGBA pixels; the image data goes in stored (uncompressed) deflate blocks, so
// the fixtures need no encoder of the system under test.
std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                     std::uint32_t height) {
  std::vector<std::uint8_t> raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    const auto row = rgba.begin() + static_cast<std::ptrdiff_t>(y * width * 4);
    raw.insert(raw.end(), row, row + width * 4);
  }
  std::vector<std::uint8_t> zlib = {0x78, 0x01};
  for (std::size_t at = 0; at < raw.size(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    zlib.push_back(at + n == raw.size() ? 1 : 0);
    put_le(zlib, static_cast<std::uint32_t>(n), 2);
    put_le(zlib, static_cast<std::uint32_t>(~n & 0xffff), 2);
    zlib.insert(zlib.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                raw.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  std::uint32_t a = 1, b = 0;
  for (auto byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put_be(zlib, (b << 16) | a);

  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
    put_be(png, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put_be(png, crc32(png.data() + start, png.size() - start));
  };
  std::vector<std::uint8_t> header;
  put_be(header, width);
  put_be(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, no interlace
  chunk("IHDR", header);
  chunk("IDAT", zlib);
  chunk("IEND", {});
  return png;
}

// A device-independent bitmap header (BITMAPINFOHEADER); rows go bottom-up.
void put_dib_header(std::vector<std::uint8_t>& out, std::uint32_t width, std::uint32_t height,
                    std::uint32_t bits, std::uint32_t image_size) {
  put_le(out, 40, 4);
  put_le(out, width, 4);
  put_le(out, height, 4);
  put_le(out, 1, 2);
  put_le(out, bits, 2);
  put_le(out, 0, 4);  // no compression
  put_le(out, image_size, 4);
  put_le(out, 2835, 4);
  put_le(out, 2835, 4);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
}

// A 24-bit BMP: the alpha is dropped.
std::vector<std::uint8_t> encode_bmp(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                     std::uint32_t height) {
  const std::uint32_t stride = (width * 3 + 3) / 4 * 4;
  std::vector<std::uint8_t> bmp = {'B', 'M'};
  put_le(bmp, 54 + stride * height, 4);
  put_le(bmp, 0, 4);
  put_le(bmp, 54, 4);
  put_dib_header(bmp, width, height, 24, stride * height);
  for (std::uint32_t y = height; y-- > 0;) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = rgba.data() + (y * width + x) * 4;
      bmp.insert(bmp.end(), {p[2], p[1], p[0]});
    }
    bmp.resize(bmp.size() + (stride - width * 3));
  }
  return bmp;
}

// An icon file with one 32-bit bitmap image: colour and alpha, then an empty AND mask.
std::vector<std::uint8_t> encode_ico(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                     std::uint32_t height) {
  std::vector<std::uint8_t> image;
  const std::uint32_t mask_stride = (width + 31) / 32 * 4;
  put_dib_header(image, width, height * 2, 32, width * height * 4 + mask_stride * height);
  for (std::uint32_t y = height; y-- > 0;) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = rgba.data() + (y * width + x) * 4;
      image.insert(image.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  image.resize(image.size() + mask_stride * height);
  std::vector<std::uint8_t> ico;
  put_le(ico, 0, 2);
  put_le(ico, 1, 2);  // an icon
  put_le(ico, 1, 2);  // one image
  ico.push_back(static_cast<std::uint8_t>(width));
  ico.push_back(static_cast<std::uint8_t>(height));
  ico.push_back(0);  // no palette
  ico.push_back(0);
  put_le(ico, 1, 2);
  put_le(ico, 32, 2);
  put_le(ico, static_cast<std::uint32_t>(image.size()), 4);
  put_le(ico, 22, 4);
  ico.insert(ico.end(), image.begin(), image.end());
  return ico;
}

// The pixels encoded in the given format ("png", "bmp" or "ico").
std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                 std::uint32_t height, std::string_view format) {
  if (format == "bmp") return encode_bmp(rgba, width, height);
  if (format == "ico") return encode_ico(rgba, width, height);
  return encode_png(rgba, width, height);
}

// A PNG whose header announces another size than its data holds (the CRC is right).
std::vector<std::uint8_t> png_claiming(std::uint32_t width, std::uint32_t height) {
  auto png = encode(kPixels, 3, 2, "png");
  // Signature (8), IHDR length (4), "IHDR" (4), width (4), height (4), 5 more bytes, CRC (4).
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put(16, width);
  put(20, height);
  put(29, crc32(png.data() + 12, 17));
  return png;
}

// A vector image of the given size, drawn (when it is) at that size.
std::vector<std::uint8_t> svg_claiming(std::string_view width, std::string_view height) {
  const std::string text =
      fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="{}" height="{}">)"
                  R"(<rect width="10" height="10" fill="red"/></svg>)",
                  width, height);
  return {text.begin(), text.end()};
}

json::Value json_bytes(const std::vector<std::uint8_t>& bytes) {
  json::Value out = json::Value::array();
  for (auto b : bytes) out.push_back(b);
  return out;
}

TEST(ShellImage, NewGivesSizeAndPixelsBack) {
  auto app = make_app();
  const auto rid = ok_value(app.call("main", "plugin:image|new",
                                     {{"rgba", json_bytes(kPixels)}, {"width", 3}, {"height", 2}}));
  ASSERT_TRUE(rid.is_number_unsigned() || rid.is_number_integer()) << rid.dump();
  EXPECT_EQ(outcome(app.call("main", "plugin:image|size", {{"rid", rid}})),
            R"(ok: {"width":3,"height":2})");
  EXPECT_EQ(rgba_of(ok_value(app.call("main", "plugin:image|rgba", {{"rid", rid}}))), kPixels);

  // Closed through the resources service, the id names nothing any more.
  ASSERT_EQ(outcome(app.call("main", "plugin:resources|close", {{"rid", rid}})), "ok: null");
  EXPECT_EQ(outcome(app.call("main", "plugin:image|size", {{"rid", rid}})),
            fmt::format("error: The resource id {} is invalid.", rid.get<std::uint32_t>()));
}

TEST(ShellImage, FromBytesDecodesToStraightRgba) {
  struct Case {
    const char* format;
    std::vector<std::uint8_t> expected;  // what decoding gives back
  };
  // BMP and JPEG keep no alpha: every pixel comes back opaque; JPEG is lossy, so only the
  // size and the alpha are compared for it.
  std::vector<std::uint8_t> opaque = kPixels;
  for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  const std::vector<Case> cases = {{"png", kPixels}, {"ico", kPixels}, {"bmp", opaque}};
  auto app = make_app();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const auto rid = ok_value(app.call("main", "plugin:image|from_bytes",
                                       {{"bytes", json_bytes(encode(kPixels, 3, 2, c.format))}}));
    EXPECT_EQ(outcome(app.call("main", "plugin:image|size", {{"rid", rid}})),
              R"(ok: {"width":3,"height":2})");
    EXPECT_EQ(rgba_of(ok_value(app.call("main", "plugin:image|rgba", {{"rid", rid}}))), c.expected);
  }
}

TEST(ShellImage, FromPathReadsTheFileTheCallerNames) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      fmt::format("dovra-image-test-{}", ::testing::UnitTest::GetInstance()->random_seed());
  std::filesystem::create_directories(dir);
  const auto png = dir / "icon.png";
  {
    const auto bytes = encode(kPixels, 3, 2, "png");
    std::ofstream out(png, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  const auto text = dir / "notes.txt";
  std::ofstream(text) << "not an image";

  auto app = make_app();
  const auto rid = ok_value(app.call("main", "plugin:image|from_path", {{"path", png.string()}}));
  EXPECT_EQ(rgba_of(ok_value(app.call("main", "plugin:image|rgba", {{"rid", rid}}))), kPixels);

  const auto missing = (dir / "missing.png").string();
  const auto missing_answer =
      outcome(app.call("main", "plugin:image|from_path", {{"path", missing}}));
#ifdef _WIN32
  // The system's own text (wine's differs from Windows') and the error number.
  EXPECT_TRUE(missing_answer.starts_with(fmt::format("error: failed to read {}: ", missing)) &&
              missing_answer.ends_with(" (os error 2)"))
      << missing_answer;
  // Folders are refused; pipes are too, but Windows has none in the file system to name.
  std::vector<std::filesystem::path> odd_files = {dir};
#else
  EXPECT_EQ(
      missing_answer,
      fmt::format("error: failed to read {}: No such file or directory (os error 2)", missing));
  // Folders and FIFOs are refused without waiting for a writer.
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::filesystem::path> odd_files = {dir, fifo};
#endif
  for (const auto& odd : odd_files) {
    EXPECT_EQ(outcome(app.call("main", "plugin:image|from_path", {{"path", odd.string()}})),
              fmt::format("error: failed to read {}: not a regular file", odd.string()));
  }
  const auto not_image =
      outcome(app.call("main", "plugin:image|from_path", {{"path", text.string()}}));
  EXPECT_TRUE(
      not_image.starts_with(fmt::format("error: {}: failed to decode the image: ", text.string())))
      << not_image;
  EXPECT_EQ(outcome(app.call("main", "plugin:image|from_path", {{"path", ""}})),
            "error: invalid args `path` for command `from_path`: empty path");
  std::filesystem::remove_all(dir);
}

TEST(ShellImage, RefusesBadInput) {
  auto app = make_app();
  const json::Value pixels = json_bytes(kPixels);
  struct Case {
    std::string command;
    json::Value args;
    std::string expected;  // the whole answer, or its start when it ends in "..."
  };
  const std::vector<Case> cases = {
      // Pixels that do not fit the size.
      {"new",
       {{"rgba", pixels}, {"width", 2}, {"height", 2}},
       "error: the RGBA data has 24 bytes, but a 2x2 image needs width * height * 4 = 16 bytes"},
      {"new",
       {{"rgba", pixels}, {"width", 3}, {"height", 3}},
       "error: the RGBA data has 24 bytes, but a 3x3 image needs width * height * 4 = 36 bytes"},
      {"new",
       {{"rgba", json::Value::array()}, {"width", 0}, {"height", 0}},
       "error: image dimensions 0x0 are empty"},
      {"new",
       {{"rgba", json::Value::array()}, {"width", 0}, {"height", 5}},
       "error: image dimensions 0x5 are empty"},
      // Sizes whose product would overflow 32 or 64 bits are refused before any arithmetic.
      {"new",
       {{"rgba", pixels}, {"width", 4294967295u}, {"height", 4294967295u}},
       "error: image dimensions 4294967295x4294967295 are too large..."},
      {"new",
       {{"rgba", pixels}, {"width", 16385}, {"height", 1}},
       "error: image dimensions 16385x1 are too large..."},
      {"new",
       {{"rgba", pixels}, {"width", 4097}, {"height", 4096}},
       "error: image dimensions 4097x4096 are too large..."},
      // At the limits the size is taken, and only the pixel count is wrong.
      {"new",
       {{"rgba", pixels}, {"width", 16384}, {"height", 1}},
       "error: the RGBA data has 24 bytes, but a 16384x1 image needs width * height * 4 = 65536 "
       "bytes"},
      {"new",
       {{"rgba", pixels}, {"width", 4096}, {"height", 4096}},
       "error: the RGBA data has 24 bytes, but a 4096x4096 image needs width * height * 4 = "
       "67108864 bytes"},
      {"new",
       {{"rgba", pixels}, {"width", 16384}, {"height", 16384}},
       "error: image dimensions 16384x16384 are too large..."},
      // Argument types.
      {"new",
       {{"rgba", pixels}, {"width", 4294967296u}, {"height", 1}},
       "error: invalid args `width` for command `new`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"new",
       {{"rgba", pixels}, {"width", -3}, {"height", 1}},
       "error: invalid args `width` for command `new`: invalid value: integer `-3`, expected u32"},
      {"new",
       {{"rgba", "AAAA"}, {"width", 1}, {"height", 1}},
       "error: invalid args `rgba` for command `new`: invalid type: string \"AAAA\", expected a "
       "sequence of bytes"},
      {"new",
       {{"rgba", {1, 2, 256, 4}}, {"width", 1}, {"height", 1}},
       "error: invalid args `rgba` for command `new`: invalid value: integer `256`, expected u8"},
      {"new",
       {{"rgba", {1, 2, -1, 4}}, {"width", 1}, {"height", 1}},
       "error: invalid args `rgba` for command `new`: invalid value: integer `-1`, expected u8"},
      {"new",
       {{"rgba", {1, 2, 3.5, 4}}, {"width", 1}, {"height", 1}},
       "error: invalid args `rgba` for command `new`: invalid type: floating point `3.5`, "
       "expected u8"},
      {"new",
       {{"width", 1}, {"height", 1}},
       "error: invalid args `rgba` for command `new`: missing required key"},
      // Encoded bytes that are no image, or that announce a size over the limits.
      {"from_bytes",
       {{"bytes", json::Value::array()}},
       "error: failed to decode the image: no bytes"},
      {"from_bytes", {{"bytes", {1, 2, 3, 4, 5}}}, "error: failed to decode the image: ..."},
      {"from_bytes",
       {{"bytes", nullptr}},
       "error: invalid args `bytes` for command `from_bytes`: invalid type: null, expected a "
       "sequence of bytes"},
      // Ids that name no image.
      {"size", {{"rid", 4000000000u}}, "error: The resource id 4000000000 is invalid."},
      {"rgba", {{"rid", 4000000000u}}, "error: The resource id 4000000000 is invalid."},
      {"rgba",
       {{"rid", "1"}},
       "error: invalid args `rid` for command `rgba`: invalid type: string \"1\", expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump().substr(0, 200));
    const std::string got = outcome(app.call("main", "plugin:image|" + c.command, c.args));
    if (c.expected.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(ShellImage, RefusesAHeaderClaimingASizeOverTheLimits) {
#ifdef _WIN32
  // Windows' PNG decoder reads the header first; wine's decodes the whole image at once and
  // fails on the missing pixels before the size can be asked for.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "wine's PNG decoder gives no size for an image whose pixels are missing";
  }
#endif
  auto app = make_app();
  const std::string got = outcome(app.call("main", "plugin:image|from_bytes",
                                           {{"bytes", json_bytes(png_claiming(20000, 20000))}}));
  EXPECT_TRUE(got.starts_with(
      "error: failed to decode the image: image dimensions 20000x20000 are too large"))
      << got;
}

TEST(ShellImage, RefusesAVectorImageOverTheLimits) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows Imaging Component has no SVG decoder: SVG is not read there";
#endif
  auto app = make_app();
  const std::string got =
      outcome(app.call("main", "plugin:image|from_bytes",
                       {{"bytes", json_bytes(svg_claiming("100000", "100000"))}}));
  EXPECT_TRUE(got.starts_with(
      "error: failed to decode the image: image dimensions 100000x100000 are too large"))
      << got;
}

}  // namespace
}  // namespace dovra::shell
