// The command lines that start an installer: the switches of NSIS installers and of msiexec for
// MSI packages, and the start-up arguments each passes on to the relaunched program.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "services/updater/install/package.hpp"

namespace dovra::updater {

enum class InstallMode { kBasicUi, kQuiet, kPassive };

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

}  // namespace dovra::updater
