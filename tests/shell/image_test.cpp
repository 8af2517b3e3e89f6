// The "image" service through the bridge from the placeholder page: images from pixels, from
// encoded bytes and from files; sizes, pixels, and the refusals of bad input.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <filesystem>
#include <fstream>

#include "tests/shell/test_app.hpp"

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

// The pixels encoded by gdk-pixbuf in the given format.
std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& rgba, int width, int height,
                                 const char* format) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width,
                                               height, width * 4, nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, &error, nullptr);
  g_object_unref(pixbuf);
  EXPECT_TRUE(saved) << (error != nullptr ? error->message : "");
  if (error != nullptr) g_error_free(error);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  return out;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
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
  EXPECT_EQ(
      outcome(app.call("main", "plugin:image|from_path", {{"path", missing}})),
      fmt::format("error: failed to read {}: No such file or directory (os error 2)", missing));
  // Folders and FIFOs are refused without waiting for a writer.
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& odd : {dir, fifo}) {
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
       {{"bytes", json_bytes(png_claiming(20000, 20000))}},
       "error: failed to decode the image: image dimensions 20000x20000 are too large..."},
      {"from_bytes",
       {{"bytes", json_bytes(svg_claiming("100000", "100000"))}},
       "error: failed to decode the image: image dimensions 100000x100000 are too large..."},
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

}  // namespace
}  // namespace dovra::shell
