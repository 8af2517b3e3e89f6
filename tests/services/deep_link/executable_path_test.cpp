// The extended-length prefix rule for the executable path.
#include "services/deep_link/executable_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dovra::deep_link {
namespace {

struct Case {
  // `stripped` tells whether the prefix must go. If so, the expected result is the path without
  // its first four characters; if not, the function returns no value.
  std::string path;
  bool stripped;
};

TEST(DeepLinkExecutablePath, VerbatimPrefixIsDroppedOnlyWhenExact) {
  const std::string p = "\\\\?\\";
  // With the prefix Windows takes a path literally; without it, it resolves `..`, drops trailing
  // dots and spaces and recognises device names. The prefix may go only where both readings name
  // the same file. The drive's root keeps its separator, while one after a folder name is refused.
  std::vector<Case> cases = {
      {p + "C:\\Program Files\\Dovra\\dovra.exe", true},
      {p + "c:\\dovra.exe", true},
      {p + "C:\\", true},
      {p + "C:\\caf\xC3\xA9\\\xF0\x9F\x98\x80.exe", true},
      {p + "C:\\a\\..\\dovra.exe", false},
      {p + "C:\\.\\dovra.exe", false},
      {p + "C:\\a\\\\dovra.exe", false},  // an empty component
      {p + "C:\\a\\", false},             // a trailing separator
      {p + "C:", false},
      {p + "C:dovra.exe", false},
      {p + "1:\\dovra.exe", false},
      {p + "UNC\\server\\share\\dovra.exe", false},
      {p + "Volume{0b7e}\\dovra.exe", false},
      {"C:\\Program Files\\dovra.exe", false},  // no prefix at all
      {"/usr/bin/dovra", false},
      {p + "C:\\dir \\dovra.exe", false},   // trailing space
      {p + "C:\\dir.\\dovra.exe", false},   // trailing dot
      {p + "C:\\a\xC3\\dovra.exe", false},  // not UTF-8
      {p + "C:\\tab\there.exe", false},
      {p + "C:\\nl\nhere.exe", false},
      {p + "C:\\c1\xC2\x85here.exe", false},  // U+0085, a C1 control
      {p + "C:\\dir\\" + std::string(255, 'a'), true},
      {p + "C:\\dir\\" + std::string(256, 'a'), false},
      // 255 UTF-16 units made of 127 surrogate pairs and one more unit; then one unit too many.
      {p + "C:\\" +
           [] {
             // Each character takes four bytes in UTF-8 but two UTF-16 units: 127 × 2 + 1 = 255,
             // just within the limit. Counting bytes would give 509 and wrongly refuse it.
             std::string s;
             for (int i = 0; i < 127; ++i) s += "\xF0\x9F\x98\x80";
             return s + "a";
           }(),
       true},
      {p + "C:\\" +
           [] {
             std::string s;
             for (int i = 0; i < 128; ++i) s += "\xF0\x9F\x98\x80";
             return s;
           }(),
       false},
  };
  for (char forbidden : std::string("\"*/:<>?|")) {
    cases.push_back({p + "C:\\bad" + forbidden + "name.exe", false});
  }
  for (std::string device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "COM1", "COM9",
                             "LPT1", "LPT9", "COM\xC2\xB9", "LPT\xC2\xB3"}) {
    // A device name counts up to the first dot, with spaces before the dot ignored, so
    // `CON.tar.gz` and `CON .txt` are refused like `CON`.
    for (std::string name : {device, device + ".exe", device + ".tar.gz", device + " .txt"}) {
      cases.push_back({p + "C:\\dir\\" + name, false});
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Checks lower case and a position in the middle of the path together.
      cases.push_back({p + "C:\\" + lower + "\\dovra.exe", false});
    }
  }
  // Close to device names but ordinary files, so matching by prefix would be wrong: `COM10` has a
  // digit too many and `LPT` has none.
  for (std::string near : {"CONSOLE", "COM0", "COM10", "LPT", "NULL.exe", "xCON", "AUX1",
                           "COM\xC2\xB9x", "con_.exe"}) {
    cases.push_back({p + "C:\\dir\\" + near, true});
  }
  for (const auto& c : cases) {
    auto result = strip_verbatim_prefix(c.path);
    if (c.stripped) {
      EXPECT_EQ(result, c.path.substr(4)) << c.path;
    } else {
      EXPECT_EQ(result, std::nullopt) << c.path;
    }
  }
}

}  // namespace
}  // namespace dovra::deep_link
