// Where the program looks for its web-process extension: in the build tree, installed under a
// prefix, configured with an absolute folder, and outside any layout.
#include "src/lib/extension_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace dovra::app {
namespace {

namespace fs = std::filesystem;

TEST(ExtensionDir, BuildTreeFirstThenThePrefixOfAnInstalledProgram) {
  const fs::path root =
      fs::temp_directory_path() / ("dovra-extension-dir-" + std::to_string(std::random_device()()));
  fs::create_directories(root / "build/src/dovra-webext");
  fs::create_directories(root / "usr/bin");
  struct Case {
    fs::path program;
    std::string program_dir, extension_dir;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {root / "build/src/dovra", "bin", "lib/dovra/webext", root / "build/src/dovra-webext"},
      {root / "usr/bin/dovra", "bin", "lib/dovra/webext", root / "usr/lib/dovra/webext"},
      {root / "usr/local/bin/dovra", "bin", "lib/x86_64-linux-gnu/dovra/webext",
       root / "usr/local/lib/x86_64-linux-gnu/dovra/webext"},
      {root / "usr/games/bin/dovra", "games/bin", "lib/dovra/webext",
       root / "usr/lib/dovra/webext"},
      {root / "usr/bin/dovra", "bin", "/opt/dovra/webext", "/opt/dovra/webext"},
      // Not <prefix>/bin: the folder beside the program, which does not exist.
      {root / "opt/dovra/dovra", "bin", "lib/dovra/webext", root / "opt/dovra/dovra-webext"},
      {root / "usr/bin/dovra", "games/bin", "lib/dovra/webext", root / "usr/bin/dovra-webext"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_extension_dir(c.program, c.program_dir, c.extension_dir), c.expected)
        << c.program << " " << c.program_dir;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace dovra::app
