// The Windows program under the real system calls: the GPU preference read from the user's
// roaming folder, and dovra.exe's start-up, which ends at the window when no WebView2 runtime is
// installed (as under wine).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.hpp"
#include "src/lib/gpu_preference.hpp"
#include "tests/shell/win32/piped_program.hpp"

namespace dovra::app {
namespace {

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[256];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 256);
  return n > 0 && n < 256 ? std::wstring(buffer, n) : std::wstring();
}

TEST(WindowsGpuPreference, ReadFromTheRoamingFolderSetsTheVariable) {
  auto& os = platform::current();
  auto file = settings_file(os);
  ASSERT_TRUE(file);
  auto roaming = os.known_folder(platform::KnownFolder::kRoamingAppData);
  ASSERT_TRUE(roaming);
  EXPECT_EQ(file->parent_path().parent_path().parent_path().parent_path(), *roaming);
  std::filesystem::create_directories(file->parent_path());
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", nullptr);
    _wputenv_s(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"");
    std::ofstream(*file) << (disabled ? R"({"disableGpuAcceleration": true})"
                                      : R"({"disableGpuAcceleration": false})");
    ASSERT_TRUE(apply_gpu_preference(os));
    // Both the system's copy of the environment and the C runtime's see it.
    const std::wstring expected = disabled ? L"--disable-gpu" : L"";
    EXPECT_EQ(variable(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), expected);
    const wchar_t* crt = _wgetenv(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
    EXPECT_EQ(crt != nullptr ? std::wstring(crt) : std::wstring(), expected);
  }
  std::filesystem::remove(*file);
}

TEST(WindowsProgram, StartUpEndsAtTheWindowWithoutAWebViewRuntime) {
  // The installed runtime only: no runtime folder named to the loader.
  SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr);
  auto local = platform::current().known_folder(platform::KnownFolder::kLocalAppData);
  ASSERT_TRUE(local);
  const auto data_dir = *local / "com.dovra.desktop";
  std::filesystem::remove_all(data_dir);

  dovra::testing::PipedProgram program(std::filesystem::path(DOVRA_PROGRAM).wstring());
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.wait(std::chrono::seconds(60)), DWORD{101});
  const std::string output = program.output();
  // The loader finds no runtime: the system's text for ERROR_FILE_NOT_FOUND (wine's differs
  // from Windows'), then the HRESULT. stderr is a text stream: CR LF.
  EXPECT_TRUE(output.starts_with("Failed to setup app: ")) << output;
  EXPECT_TRUE(output.ends_with(" (0x80070002)\r\n")) << output;
  EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
  // The web view's user data folder was made before the runtime was looked for.
  EXPECT_TRUE(std::filesystem::is_directory(data_dir));
}

}  // namespace
}  // namespace dovra::app
