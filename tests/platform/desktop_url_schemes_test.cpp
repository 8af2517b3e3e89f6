// The parts of the desktop form of URL-scheme handlers that are ours: the Exec line we write,
// the program of an Exec line, and what counts as the same program.
#include "platform/posix/desktop_url_schemes.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tests/src/fake_platform.hpp"

namespace dovra::platform {
namespace {

// What a launcher gets back for the Exec value we write: the value goes through the key file's
// escapes and back, and its first argument is unquoted.
std::optional<std::string> through_key_file(const std::string& exec) {
  GKeyFile* keys = g_key_file_new();
  g_key_file_set_string(keys, "Desktop Entry", "Exec", exec.c_str());
  gsize size = 0;
  char* text = g_key_file_to_data(keys, &size, nullptr);
  g_key_file_free(keys);
  keys = g_key_file_new();
  const bool loaded = g_key_file_load_from_data(keys, text, size, G_KEY_FILE_NONE, nullptr);
  g_free(text);
  char* back = loaded ? g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr) : nullptr;
  g_key_file_free(keys);
  if (back == nullptr) return std::nullopt;
  auto program = exec_program(back);
  g_free(back);
  return program;
}

TEST(DesktopExec, ExecLineKeepsEveryPath) {
  struct Case {
    std::string path;
    std::string exec;  // empty: not checked, only the round trip
  };
  const std::vector<Case> cases = {
      {"/opt/Dovra/dovra", "/opt/Dovra/dovra %u"},
      {"/opt/My Apps/dovra", "\"/opt/My Apps/dovra\" %u"},
      {"/opt/100%/dovra", "/opt/100%%/dovra %u"},
      {"/opt/a\"b$c`d\\e/dovra", "\"/opt/a\\\"b\\$c\\`d\\\\e/dovra\" %u"},
      {"/opt/it's/dovra", "\"/opt/it's/dovra\" %u"},
      {"/opt/new\nline\ttab/%u", ""},
      {"/opt/ trailing /dovra ", ""},
      {"/opt/\xC3\xA9t\xC3\xA9/dovra", "/opt/\xC3\xA9t\xC3\xA9/dovra %u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string exec = exec_line(c.path);
    if (!c.exec.empty()) {
      EXPECT_EQ(exec, c.exec);
    }
    EXPECT_EQ(through_key_file(exec), c.path);
  }
}

TEST(DesktopExec, ProgramOfAnExecLine) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"dovra %u", "dovra"},
      {"  /usr/bin/dovra --flag %U", "/usr/bin/dovra"},
      {"'/opt/My Apps/dovra' %u", "/opt/My Apps/dovra"},
      {"/opt/50%%off/x", "/opt/50%off/x"},
      {"\"/opt/unterminated %u", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [exec, program] : cases) EXPECT_EQ(exec_program(exec), program) << exec;
}

TEST(DesktopExec, SameProgramAfterLinksAndPath) {
  app::fakes::TempDir dir;
  const auto real = dir.path() / "opt" / "dovra";
  std::filesystem::create_directories(real.parent_path());
  std::ofstream(real) << "#!/bin/sh\n";
  std::filesystem::permissions(real, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir.path() / "bin");
  std::filesystem::create_symlink(real, dir.path() / "bin" / "dovra");
  std::ofstream(dir.path() / "other") << "";
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", ((dir.path() / "bin").string() + ":" + path).c_str(), 1);

  const std::string exe = real.string();
  EXPECT_TRUE(same_program(exe, exe));
  EXPECT_TRUE(same_program((dir.path() / "bin" / "dovra").string(), exe));  // a link to it
  EXPECT_TRUE(same_program((dir.path() / "opt" / "." / "dovra").string(), exe));
  EXPECT_TRUE(same_program("dovra", exe));  // found in PATH
  EXPECT_FALSE(same_program((dir.path() / "other").string(), exe));
  EXPECT_FALSE(same_program("opt/dovra", exe));  // relative to a folder unknown here
  EXPECT_FALSE(same_program("not-a-program-anywhere", exe));
  EXPECT_FALSE(same_program("", exe));
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace dovra::platform
