#include "services/updater/install/launch.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/platform.hpp"

namespace dovra::updater {

std::string launch_installer(const InstallRequest& request, std::span<const std::uint8_t> package) {
  auto installer = prepare_installer(request.app_name, request.version, package);
  if (!installer) return installer.error();
  std::span<const std::string> launch_args(request.startup_args);
  if (!launch_args.empty()) launch_args = launch_args.subspan(1);
  const std::string parameters =
      installer_parameters(*installer, request.mode, launch_args, request.installer_args);
  const std::filesystem::path program =
      installer->kind == shell::InstallerKind::kNsis
          ? installer->path
          : msiexec_program(platform::current().get_env("SYSTEMROOT"));

  // No way back from here: the shell lets go of its resources and the process ends whether or
  // not the installer starts.
  if (request.cleanup) request.cleanup();
  (void)platform::current().shell_execute(program, parameters);
  if (request.end_process) {
    request.end_process(0);
    return {};
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Other threads are still running: no exit handlers or static destructors may run under them.
  std::_Exit(0);
}

}  // namespace dovra::updater
