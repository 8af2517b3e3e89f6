// Starting the installer: the package prepared, the shell's clean-up step, the installer started
// through the platform's shell-execute, and the end of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "services/updater/install/command_line.hpp"

namespace dovra::updater {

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
