// Turning a verified update package into an installer on disk and starting it: the package
// kinds, the working folder, the command lines of NSIS installers and MSI packages, and the
// launch that ends the program.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovra::updater {

enum class InstallMode { kBasicUi, kQuiet, kPassive };

enum class InstallerKind { kNsis, kMsi };

// What an update package is, told by its first bytes.
enum class PackageFormat { kZip, kExecutable, kCompoundFile };

// Tests, in this order: a zip archive ("PK" and 03 04, 05 06 or 07 08, or "PK00PK" and 03 04), an
// executable ("MZ", an NSIS installer) and a compound file (D0 CF 11 E0 A1 B1 1A E1, an MSI
// package). Anything else fails with "invalid updater binary format".
std::expected<PackageFormat, std::string> recognize_package(std::span<const std::uint8_t> package);

// A prepared installer file.
struct InstallerPackage {
  InstallerKind kind = InstallerKind::kNsis;
  std::filesystem::path path;
};

// Writes the package below the platform's temporary folder, in a new working folder named
// app_name + "-" + version + "-updater-" + six random characters: an executable or a compound
// file as app_name + "-" + version + "-installer.exe" (".msi"), a zip archive as its extracted
// entries, of which the first top-level file with the extension "exe" or "msi" is the
// installer. An application name or version that could not be part of a file name is refused.
// Failures give the message the page sees; a working folder already made stays behind.
std::expected<InstallerPackage, std::string> prepare_installer(
    std::string_view app_name, std::string_view version, std::span<const std::uint8_t> package);

// Extracts a zip archive held in memory into `folder` (which must exist), "/" and "\\" both
// separating folders. Entry names that would leave the folder, and encrypted or unsupported
// entries, fail before anything is written; links are written as plain files.
std::expected<void, std::string> extract_zip(std::span<const std::uint8_t> archive,
                                             const std::filesystem::path& folder);

// The first top-level regular file of `folder`, in the order Windows lists the folder, whose
// extension is exactly "exe" (NSIS) or "msi" (MSI).
std::expected<InstallerPackage, std::string> find_installer(const std::filesystem::path& folder);

// Whether `a` is listed before `b` in a folder on Windows (names compared upper-cased).
bool windows_listing_less(std::string_view a, std::string_view b);

// One start-up argument written for an NSIS installer's command line: between double quotes when
// it is empty or holds a space, a tab or a "/"; n backslashes before a double quote become 2n+1,
// and trailing ones are doubled before a closing quote.
std::string nsis_argument(std::string_view arg);
// One start-up argument written for the LAUNCHAPPARGS property of an MSI package, where two
// double quotes stand for one: an empty one as four double quotes; one with a space, a tab or a
// double quote between pairs of double quotes (for "-name=value" whose name holds no space, tab or
// double quote around the value only), each of its double quotes as four, and backslashes before a
// double quote doubled.
std::string msi_argument(std::string_view arg);

// The parameters text that starts the installer: for NSIS the mode's switches, "/UPDATE",
// "/ARGS", the start-up arguments and the installer arguments; for MSI "/i", the quoted path, the
// mode's switch, "/promptrestart", the installer arguments, "AUTOLAUNCHAPP=True" and
// LAUNCHAPPARGS="...". `launch_args` are the start-up arguments without the program path.
std::string installer_parameters(const InstallerPackage& installer, InstallMode mode,
                                 std::span<const std::string> launch_args,
                                 std::span<const std::string> installer_args);

// The program that runs an MSI package: SYSTEMROOT + "\\System32\\msiexec.exe", or
// "msiexec.exe" when SYSTEMROOT is unset or not UTF-8 text.
std::filesystem::path msiexec_program(const std::optional<std::string>& system_root);

struct InstallRequest {
  std::string app_name;  // "Dovra"
  std::string version;   // the release's version text
  InstallMode mode = InstallMode::kPassive;
  std::vector<std::string> installer_args;  // from the settings, used unchanged
  std::vector<std::string> startup_args;    // the process's arguments, program path first
  std::function<void()> cleanup;            // the shell's clean-up step before exit
  // Ends the process; empty: flush the standard streams and end at once.
  std::function<void(int)> end_process;
};

// Prepares the installer, runs the clean-up step, starts the installer through the platform's
// shell-execute (whatever that returns) and ends the process with status 0. Returns when
// something before the clean-up step failed, with the failure's message; nothing was started
// then. Returns the empty text only when `end_process` is set and returned (tests): the installer
// was launched.
std::string launch_installer(const InstallRequest& request, std::span<const std::uint8_t> package);

}  // namespace dovra::updater
