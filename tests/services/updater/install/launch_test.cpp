// The launch: prepare, clean up, shell-execute, end the process; and nothing of the last three
// when preparing fails.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "services/updater/install/install.hpp"
#include "tests/services/updater/install/fixtures.hpp"
#include "tests/src/fake_platform.hpp"

namespace dovra::updater {
namespace {

using app::fakes::FakePlatform;
using app::fakes::ScopedPlatform;
using app::fakes::TempDir;
using testing::Bytes;
using testing::bytes_of;
using testing::installers;
using testing::read_bytes;
using testing::zip_with_tool;

// A launch on a test platform that records what happens, in order.
struct Launch {
  TempDir dir;
  // Declared before `scoped`, which is built from it and must be gone before it is destroyed.
  FakePlatform os;
  ScopedPlatform scoped{os};
  InstallRequest request;
  std::vector<std::string> events;

  // Both callbacks capture `this`, so a Launch has to stay where it was built: a copy's callbacks
  // would still write to the first object's events.
  Launch() {
    os.temp = dir.path();
    request.app_name = "Dovra";
    request.version = "1.2.3";
    // The first startup argument is the program itself and is not passed on; only those after it
    // reach the installer.
    request.startup_args = {R"(C:\Program Files\Dovra\Dovra.exe)"};
    request.cleanup = [this] {
      // The number of shell calls so far goes into the text, which lets one list of events also
      // show on which side of the shell call each callback ran.
      events.push_back(fmt::format("cleanup, {} started", os.shell_calls.size()));
    };
    // Unlike a real end of the process, this returns, so the test can look at what the launch left
    // behind.
    request.end_process = [this](int status) {
      events.push_back(fmt::format("end {}, {} started", status, os.shell_calls.size()));
    };
  }

  // Gives back the error message; an empty string means that the launch went through.
  std::string run(const Bytes& package) { return launch_installer(request, package); }

  // Takes the first entry of the temporary folder, so it needs a launch that has already made its
  // working folder, and only one launch per object.
  std::filesystem::path working_folder() const {
    return std::filesystem::directory_iterator(dir.path())->path();
  }
};

// Cleanup runs before the shell call, and the process ends with status 0 after it.
const std::vector<std::string> kLaunched = {"cleanup, 0 started", "end 0, 1 started"};

TEST(LaunchInstaller, StartsABareNsisInstallerAndEnds) {
  const auto& made = installers();
  DOVRA_REQUIRE_FIXTURE(made.nsis, "makensis");
  struct Case {
    InstallMode mode;
    std::vector<std::string> startup_args;
    std::vector<std::string> installer_args;
    std::string parameters;
  };
  const Case cases[] = {
      {InstallMode::kPassive, {"Dovra.exe"}, {}, "/P /R /UPDATE /ARGS"},
      {InstallMode::kQuiet, {"Dovra.exe"}, {}, "/S /R /UPDATE /ARGS"},
      {InstallMode::kBasicUi, {"Dovra.exe"}, {}, "/UPDATE /ARGS"},
      {InstallMode::kPassive, {}, {}, "/P /R /UPDATE /ARGS"},
      {InstallMode::kPassive,
       {"Dovra.exe", "--one", "dovra://x", "C:\\my dir\\"},
       {"/D=C:\\Apps", "/NCRC"},
       R"(/P /R /UPDATE /ARGS --one "dovra://x" "C:\my dir\\" /D=C:\Apps /NCRC)"},
  };
  // A new Launch per case starts with no events, no shell calls and an empty temporary folder.
  for (const auto& c : cases) {
    Launch launch;
    launch.request.mode = c.mode;
    launch.request.startup_args = c.startup_args;
    launch.request.installer_args = c.installer_args;
    EXPECT_EQ(launch.run(made.nsis), "");
    EXPECT_EQ(launch.events, kLaunched);
    const auto installer = launch.working_folder() / "Dovra-1.2.3-installer.exe";
    EXPECT_EQ(read_bytes(installer), made.nsis);
    ASSERT_EQ(launch.os.shell_calls.size(), 1u);
    // An NSIS installer is itself the program to start, while an MSI package is handed to msiexec
    // as a parameter.
    EXPECT_EQ(launch.os.shell_calls[0].program, installer);
    EXPECT_EQ(launch.os.shell_calls[0].parameters, c.parameters);
  }
}

TEST(LaunchInstaller, StartsMsiexecForAnMsiPackage) {
  const auto& made = installers();
  DOVRA_REQUIRE_FIXTURE(made.msi, "wixl");
  struct Case {
    std::optional<std::string> system_root;
    std::filesystem::path program;
  };
  const Case cases[] = {
      {R"(C:\Windows)", R"(C:\Windows\System32\msiexec.exe)"},
      {std::nullopt, "msiexec.exe"},
  };
  for (const auto& c : cases) {
    Launch launch;
    // Without SYSTEMROOT there is no folder to build a full path from, and the bare name
    // msiexec.exe is expected.
    if (c.system_root) launch.os.env["SYSTEMROOT"] = *c.system_root;
    launch.request.startup_args = {"Dovra.exe", "-name=value with space", "plain"};
    launch.request.installer_args = {"INSTALLDIR=C:\\Apps"};
    EXPECT_EQ(launch.run(made.msi), "");
    EXPECT_EQ(launch.events, kLaunched);
    const auto installer = launch.working_folder() / "Dovra-1.2.3-installer.msi";
    EXPECT_EQ(read_bytes(installer), made.msi);
    ASSERT_EQ(launch.os.shell_calls.size(), 1u);
    EXPECT_EQ(launch.os.shell_calls[0].program, c.program);
    // The mode is left untouched here, so /passive also checks the default of the request.
    // Installer arguments go before the AUTOLAUNCHAPP property, and quotes inside the
    // LAUNCHAPPARGS value are doubled.
    EXPECT_EQ(launch.os.shell_calls[0].parameters,
              fmt::format(R"(/i "{}" /passive /promptrestart INSTALLDIR=C:\Apps )"
                          R"(AUTOLAUNCHAPP=True LAUNCHAPPARGS="-name=""value with space"" plain")",
                          installer.string()));
  }
}

TEST(LaunchInstaller, StartsTheMsiFoundInAZip) {
  const auto& made = installers();
  DOVRA_REQUIRE_FIXTURE(made.msi, "wixl");
  const Bytes archive =
      zip_with_tool({{"licenses/notice.txt", bytes_of("notice\n")}, {"Dovra.msi", made.msi}},
                    {"licenses", "Dovra.msi"});
  ASSERT_FALSE(archive.empty()) << "zip failed";
  Launch launch;
  launch.os.env["SYSTEMROOT"] = R"(D:\Win)";
  EXPECT_EQ(launch.run(archive), "");
  EXPECT_EQ(launch.events, kLaunched);
  // An installer from an archive keeps its own name; the "-installer" name is for bare packages.
  const auto installer = launch.working_folder() / "Dovra.msi";
  EXPECT_EQ(read_bytes(installer), made.msi);
  ASSERT_EQ(launch.os.shell_calls.size(), 1u);
  EXPECT_EQ(launch.os.shell_calls[0].program, R"(D:\Win\System32\msiexec.exe)");
  EXPECT_EQ(launch.os.shell_calls[0].parameters,
            fmt::format(R"(/i "{}" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")",
                        installer.string()));
}

TEST(LaunchInstaller, EndsEvenWhenTheInstallerDoesNotStart) {
  Launch launch;
  // The failed start is still recorded as a call, which is why the same kLaunched events are
  // expected, and the error does not reach the caller.
  launch.os.shell_error = platform::OsError{2, "The system cannot find the file specified."};
  EXPECT_EQ(launch.run(bytes_of("MZ")), "");
  EXPECT_EQ(launch.events, kLaunched);
}

TEST(LaunchInstaller, AFailureStartsNothingAndKeepsRunning) {
  // A readable zip whose one file fails the lower-case extension test, so preparing gets as far as
  // choosing the installer.
  const Bytes only_capitals = zip_with_tool({{"SETUP.EXE", bytes_of("MZ")}}, {"SETUP.EXE"});
  ASSERT_FALSE(only_capitals.empty()) << "zip failed";
  Bytes random(512);
  // A fixed formula keeps the bytes the same in each run. They begin 13, 151, which matches no
  // package signature.
  for (std::size_t i = 0; i < random.size(); ++i) {
    random[i] = static_cast<std::uint8_t>((i * 7919 + 13) % 251);
  }
  struct Case {
    const char* what;
    Bytes package;
    std::string message;
  };
  // The 40 bytes of the truncated zip still begin with the zip signature, so it passes recognition
  // and fails only when the archive is opened.
  const Case cases[] = {
      {"random bytes", random, "invalid updater binary format"},
      {"no installer in the zip", only_capitals,
       "binary for the current target not found in the archive"},
      {"truncated zip", Bytes(only_capitals.begin(), only_capitals.begin() + 40),
       "invalid Zip archive: Not a zip archive"},
  };
  for (const auto& c : cases) {
    Launch launch;
    EXPECT_EQ(launch.run(c.package), c.message) << c.what;
    // Cleanup must not have run either: the program goes on running after a failure and still
    // needs what cleanup would release.
    EXPECT_TRUE(launch.events.empty()) << c.what;
    EXPECT_TRUE(launch.os.shell_calls.empty()) << c.what;
  }
}

}  // namespace
}  // namespace dovra::updater
