// The Windows platform against the real system (under wine on the build machine): known
// folders, the environment, the command line, the executable path, the temporary folder, the
// random source and the shell's "open" verb. No test compares a text that comes from the system.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/command_line.hpp"
#include "platform/platform.hpp"

namespace dovra::platform {
namespace {

namespace fs = std::filesystem;

std::wstring module_file() {
  std::wstring buffer(32768, L'\0');
  const DWORD length =
      GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(length);
  return buffer;
}

// A variable name no other test uses.
std::string unique_name(std::string_view stem) {
  static int counter = 0;
  return std::string(stem) + "_" + std::to_string(GetCurrentProcessId()) + "_" +
         std::to_string(++counter);
}

TEST(Win32KnownFolders, BothAreExistingAbsoluteFolders) {
  auto roaming = current().known_folder(KnownFolder::kRoamingAppData);
  auto local = current().known_folder(KnownFolder::kLocalAppData);
  ASSERT_TRUE(roaming) << roaming.error().message;
  ASSERT_TRUE(local) << local.error().message;
  for (const fs::path& folder : {*roaming, *local}) {
    EXPECT_TRUE(folder.is_absolute()) << folder;
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
  EXPECT_NE(*roaming, *local);
  EXPECT_EQ(roaming->filename(), "Roaming");
  EXPECT_EQ(local->filename(), "Local");
}

TEST(Win32Environment, SetIsSeenByTheRuntimeAndTheSystem) {
  struct Case {
    const char* value;
    const wchar_t* wide;
  };
  const Case cases[] = {
      {"plain", L"plain"},
      {"--disable-gpu --flag=a b", L"--disable-gpu --flag=a b"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", L"caf\u00E9 \u20AC \U0001F600"},
  };
  for (const auto& c : cases) {
    const std::string name = unique_name("DOVRA_ENV_TEST");
    const std::wstring wide_name(name.begin(), name.end());
    ASSERT_TRUE(current().set_env(name, c.value));
    EXPECT_EQ(current().get_env(name), c.value);
    const wchar_t* runtime = _wgetenv(wide_name.c_str());
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(std::wstring(runtime), c.wide);
    std::array<wchar_t, 256> system{};
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), system.data(), system.size());
    EXPECT_EQ(std::wstring(system.data(), length), c.wide);
  }
}

TEST(Win32Environment, ReplacesInheritedValuesAndEmptyRemoves) {
  const std::string name = unique_name("DOVRA_ENV_TEST");
  const std::wstring wide_name(name.begin(), name.end());
  ASSERT_TRUE(SetEnvironmentVariableW(wide_name.c_str(), L"inherited"));
  EXPECT_EQ(current().get_env(name), "inherited");
  ASSERT_TRUE(current().set_env(name, "mine"));
  EXPECT_EQ(current().get_env(name), "mine");
  ASSERT_TRUE(current().set_env(name, ""));
  EXPECT_EQ(current().get_env(name), std::nullopt);
  EXPECT_EQ(current().get_env(unique_name("DOVRA_NEVER_SET")), std::nullopt);
}

TEST(Win32Environment, LongValuesRoundTrip) {
  const std::string name = unique_name("DOVRA_ENV_TEST");
  const std::string value(5000, 'v');
  ASSERT_TRUE(current().set_env(name, value));
  EXPECT_EQ(current().get_env(name), value);
}

TEST(Win32Environment, RefusesBadNamesAndText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "x"},
      {"A=B", "x"},
      {"DOVRA_\xC3", "x"},
      {"DOVRA_OK", "\xFF"},
  };
  for (const auto& [name, value] : cases) {
    auto set = current().set_env(name, value);
    ASSERT_FALSE(set) << name;
    EXPECT_EQ(set.error().code, EINVAL) << name;
  }
}

TEST(Win32CommandLine, ArgsAreTheSystemsSplitInUtf8) {
  const auto args = current().args();
  int count = 0;
  wchar_t** expected = CommandLineToArgvW(GetCommandLineW(), &count);
  ASSERT_NE(expected, nullptr);
  ASSERT_EQ(args.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::wstring wide(expected[i]);
    std::string ascii;
    for (wchar_t c : wide) ascii.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    if (ascii.find('?') == std::string::npos) {
      EXPECT_EQ(args[i], ascii) << i;
    }
  }
  LocalFree(expected);
  ASSERT_FALSE(args.empty());
  EXPECT_TRUE(args[0].ends_with(".exe")) << args[0];
}

TEST(Win32ExecutablePath, IsTheFinalPathWithTheExtendedPrefix) {
  auto path = current().executable_path();
  ASSERT_TRUE(path) << path.error().message;
  const std::wstring text = path->native();
  ASSERT_TRUE(text.starts_with(LR"(\\?\)")) << path->string();
  const fs::path plain(text.substr(4));
  EXPECT_TRUE(plain.is_absolute());
  EXPECT_TRUE(fs::equivalent(plain, fs::path(module_file())));
  EXPECT_EQ(plain.filename(), fs::path(module_file()).filename());
}

TEST(Win32TempDir, IsGetTempPathWithoutTheTrailingSeparator) {
  const fs::path dir = current().temp_dir();
  EXPECT_TRUE(dir.is_absolute()) << dir;
  EXPECT_TRUE(fs::is_directory(dir)) << dir;
  std::array<wchar_t, MAX_PATH + 1> system{};
  const DWORD length = GetTempPathW(system.size(), system.data());
  std::wstring expected(system.data(), length);
  if (expected.size() > 3 && expected.back() == L'\\') expected.pop_back();
  EXPECT_EQ(dir.native(), expected);
}

TEST(Win32Random, FillsBuffersOfAnySize) {
  for (std::size_t size : {0, 1, 16, 4096}) {
    std::vector<std::uint8_t> a(size), b(size);
    ASSERT_TRUE(current().random_bytes(a)) << size;
    ASSERT_TRUE(current().random_bytes(b)) << size;
    // Two 16-byte (or larger) draws are equal with negligible probability.
    if (size >= 16) {
      EXPECT_NE(a, b) << size;
    }
  }
}

// ---- shell-execute with a program that records its arguments ----------------------------------

class Win32ShellExecute : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_ = fs::path(module_file()).parent_path() / L"win32_args_probe.exe";
    ASSERT_TRUE(fs::exists(probe_)) << probe_;
    dir_ = current().temp_dir() / ("dovra-shell-execute-" + unique_name("t"));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts the probe through the shell with `parameters` and returns the arguments it saw.
  std::optional<std::vector<std::string>> run(std::string_view parameters) {
    const fs::path out = dir_ / ("args-" + std::to_string(++runs_) + ".txt");
    // The probe learns where to write from the environment it inherits: set_env reaches the
    // system's copy, which is what a started program gets.
    if (!current().set_env("DOVRA_ARGS_PROBE_OUT", out.string())) return std::nullopt;
    auto started = current().shell_execute(probe_, parameters);
    if (!started) {
      ADD_FAILURE() << "shell_execute: " << started.error().code << " " << started.error().message;
      return std::nullopt;
    }
    // The probe runs on its own; wait until its file is there and readable (for a moment after
    // the rename it can still be held by the ending probe). A hung probe ends in the CTest
    // timeout.
    std::ifstream file;
    while (true) {
      if (fs::exists(out)) {
        file.open(out, std::ios::binary);
        if (file.is_open()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::string> args;
    for (std::string line; std::getline(file, line);) args.push_back(line);
    return args;
  }

  fs::path probe_;
  fs::path dir_;
  int runs_ = 0;
};

TEST_F(Win32ShellExecute, TheProgramGetsTheParametersAsItsArguments) {
  struct Case {
    const char* parameters;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"", {}},
      {"/S", {"/S"}},
      {R"(/S /D=C:\Program Files\Dovra)", {"/S", R"(/D=C:\Program)", R"(Files\Dovra)"}},
      {R"(/i "C:\a b\setup.msi" /passive)", {"/i", R"(C:\a b\setup.msi)", "/passive"}},
      {"caf\xC3\xA9 \xE2\x82\xAC", {"caf\xC3\xA9", "\xE2\x82\xAC"}},
      {"a\tb", {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.parameters), c.args) << c.parameters;
  }
}

// The Linux stand-in splits the parameters with split_command_line so that a started program
// sees what it would see on Windows; here the Windows runtime does the splitting.
TEST_F(Win32ShellExecute, RuntimeSplitMatchesTheStandInRules) {
  const char* cases[] = {
      R"(a "b c" d)", R"("")",         R"(a "" b)", R"(a\b c\\d)",
      R"(a\"b)",      R"(a\\"b c" d)", R"(a\\\"b)", R"("a b)",
  };
  for (const char* line : cases) {
    EXPECT_EQ(run(line), split_command_line(line)) << line;
  }
}

TEST_F(Win32ShellExecute, MissingProgramFails) {
  struct Case {
    fs::path program;
    std::uint32_t code;
  };
  const Case cases[] = {
      {dir_ / L"no-such-program.exe", ERROR_FILE_NOT_FOUND},
      {dir_ / L"no-such-folder" / L"program.exe", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    auto started = current().shell_execute(c.program, "");
    ASSERT_FALSE(started) << c.program;
    // Wine reports a missing folder as a missing file; both mean the program is not there.
    EXPECT_TRUE(started.error().code == static_cast<int>(c.code) ||
                started.error().code == ERROR_FILE_NOT_FOUND)
        << c.program << ": " << started.error().code;
  }
  EXPECT_FALSE(current().shell_execute(probe_, "\xFF"));
}

}  // namespace
}  // namespace dovra::platform
