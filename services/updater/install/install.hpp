// Turning a verified update package into an installer on disk and starting it: the package
// kinds, the working folder, the command lines of NSIS installers and MSI packages, and the
// launch that ends the program.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovra::updater {

enum class InstallMode { kBasicUi, kQuiet, kPassive };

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
// shell-execute and ends the process with status 0. Returns only when something before the
// clean-up step failed, with the failure's message.
std::string launch_installer(const InstallRequest& request, std::span<const std::uint8_t> package);

}  // namespace dovra::updater
