// The launch on Windows (run under wine by the Windows build): a real NSIS installer and a real
// MSI package started through the system's ShellExecuteW. The installer writes the command line
// it received; the MSI package, installed by msiexec, places a file.
#include <windows.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/win32/win32_util.hpp"
#include "services/updater/install/install.hpp"

namespace dovra::updater {
namespace {

using Bytes = std::vector<std::uint8_t>;
using shell::InstallerKind;

Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits for a file another process writes; false when it did not appear within the bound.
bool wait_for(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Runs a program with the given command line and waits for it to end; its exit status.
DWORD run_and_wait(std::wstring command_line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return GetLastError();
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return status;
}

// A launch whose end of the process is recorded, with a name no other test process uses, and
// whose working folder is removed afterwards.
struct Launch {
  InstallRequest request;
  std::vector<int> ended;

  Launch() {
    request.app_name = fmt::format("DovraTest{}", GetCurrentProcessId());
    request.version = "1.2.3";
    request.end_process = [this](int status) { ended.push_back(status); };
  }
  ~Launch() {
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(platform::current().temp_dir(), ignored)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(request.app_name + "-1.2.3-updater-")) {
        std::filesystem::remove_all(entry.path(), ignored);
      }
    }
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  std::filesystem::path working_folder() const {
    for (const auto& entry : std::filesystem::directory_iterator(platform::current().temp_dir())) {
      if (entry.path().filename().string().starts_with(request.app_name + "-1.2.3-updater-")) {
        return entry.path();
      }
    }
    return {};
  }
};

TEST(LaunchInstallerOnWindows, TheNsisInstallerReceivesItsCommandLine) {
  const Bytes installer = read_bytes(DOVRA_NSIS_RECORDER);
  ASSERT_FALSE(installer.empty()) << DOVRA_NSIS_RECORDER;
  struct Case {
    InstallMode mode;
    std::vector<std::string> startup_args;
    std::vector<std::string> installer_args;
  };
  const Case cases[] = {
      {InstallMode::kQuiet, {"C:\\Program Files\\Dovra\\Dovra.exe"}, {}},
      {InstallMode::kPassive,
       {"C:\\Program Files\\Dovra\\Dovra.exe", "--one", "dovra://x?a=b c", "C:\\my dir\\",
        "caf\xC3\xA9"},
       {"/NCRC"}},
  };
  auto& os = platform::current();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installer_args.size());
    Launch launch;
    launch.request.mode = c.mode;
    launch.request.startup_args = c.startup_args;
    launch.request.installer_args = c.installer_args;
    const auto record = os.temp_dir() / (launch.request.app_name + "-record.txt");
    std::filesystem::remove(record);
    // The installer inherits the environment of this process.
    const std::u8string record_text = record.u8string();
    ASSERT_TRUE(
        os.set_env("DOVRA_INSTALLER_RECORD", std::string(record_text.begin(), record_text.end())));

    EXPECT_EQ(launch_installer(launch.request, installer), "");
    EXPECT_EQ(launch.ended, std::vector<int>{0});
    const auto path = launch.working_folder() / (launch.request.app_name + "-1.2.3-installer.exe");
    EXPECT_EQ(read_bytes(path), installer);

    ASSERT_TRUE(wait_for(record)) << "the installer wrote no record";
    const Bytes raw = read_bytes(record);
    std::wstring wide(raw.size() / 2, L'\0');
    std::memcpy(wide.data(), raw.data(), wide.size() * 2);
    const std::string received = platform::win32::narrow(wide);
    std::filesystem::remove(record);

    const std::vector<std::string> launch_args(c.startup_args.begin() + 1, c.startup_args.end());
    const std::string parameters =
        installer_parameters({InstallerKind::kNsis, path}, c.mode, launch_args, c.installer_args);
    // The program part of the command line is the system's own (quoted, maybe another spelling
    // of the same path); the parameters arrive exactly as written.
    EXPECT_TRUE(received.ends_with(".exe\" " + parameters)) << received << "\n" << parameters;
    EXPECT_NE(received.find(launch.request.app_name + "-1.2.3-installer.exe"), std::string::npos)
        << received;
  }
  (void)os.set_env("DOVRA_INSTALLER_RECORD", "");
}

// The folder msiexec installs the test package to: Program Files of 32-bit programs.
std::filesystem::path marker_file() {
  auto& os = platform::current();
  auto folder = os.get_env("ProgramFiles(x86)");
  if (!folder) folder = os.get_env("ProgramFiles");
  if (!folder) return {};
  return std::filesystem::path(std::u8string(folder->begin(), folder->end())) / "DovraInstallTest" /
         "marker.txt";
}

// Removes the test package from the system, as its product code names it.
void uninstall_marker_package() {
  const auto root = platform::current().get_env("SYSTEMROOT").value_or("C:\\windows");
  const auto msiexec = platform::win32::widen(root + "\\System32\\msiexec.exe");
  ASSERT_TRUE(msiexec);
  // Another installation still running (the one the test started) makes msiexec refuse at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (run_and_wait(L"\"" + *msiexec + L"\" /x {4D1F0A52-7C3E-4B8A-9E21-3F6A0B5C8D17} /qn") ==
             ERROR_INSTALL_ALREADY_RUNNING &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

TEST(LaunchInstallerOnWindows, MsiexecInstallsTheMsiPackage) {
  const Bytes package = read_bytes(DOVRA_MSI_MARKER);
  ASSERT_FALSE(package.empty()) << DOVRA_MSI_MARKER;
  const auto marker = marker_file();
  ASSERT_FALSE(marker.empty()) << "no Program Files folder in the environment";
  uninstall_marker_package();
  ASSERT_FALSE(std::filesystem::exists(marker)) << marker;

  Launch launch;
  launch.request.mode = InstallMode::kPassive;
  launch.request.startup_args = {"C:\\Program Files\\Dovra\\Dovra.exe", "-name=value with space"};
  EXPECT_EQ(launch_installer(launch.request, package), "");
  EXPECT_EQ(launch.ended, std::vector<int>{0});
  ASSERT_TRUE(wait_for(marker)) << "msiexec installed nothing at " << marker;
  // The file may still be written when it appears: read it once msiexec has let it go.
  std::string content;
  for (int attempt = 0; attempt < 100 && content.empty(); ++attempt) {
    std::ifstream in(marker, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (content.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(content, "installed by msiexec\n");
  uninstall_marker_package();
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace dovra::updater
