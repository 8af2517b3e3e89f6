// The start-up arguments handed to an installer, there and back: the input is the arguments,
// separated by NUL bytes. Written into an NSIS or an MSI command line and split again the way the
// relaunched program's command line is split, every argument must come back as it was (after
// bytes that are not UTF-8 became U+FFFD, as the installer code does first).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_line.hpp"
#include "services/updater/install/install.hpp"
#include "support/utf8/utf8.hpp"

namespace {

using namespace dovra;

// The arguments that follow `prefix` in a parameters text.
std::vector<std::string> split_after(std::string_view parameters, std::string_view prefix) {
  if (!parameters.starts_with(prefix)) std::abort();
  return platform::split_command_line(parameters.substr(prefix.size()));
}

// The value of LAUNCHAPPARGS="..." as msiexec reads it: two double quotes stand for one; a lone
// one would end the value early.
std::string launch_args_value(std::string_view parameters) {
  constexpr std::string_view kStart = "LAUNCHAPPARGS=\"";
  const auto start = parameters.find(kStart);
  if (start == std::string_view::npos || !parameters.ends_with('"')) std::abort();
  const auto quoted =
      parameters.substr(start + kStart.size(), parameters.size() - start - kStart.size() - 1);
  std::string value;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    value.push_back(quoted[i]);
    if (quoted[i] == '"') {
      if (i + 1 >= quoted.size() || quoted[i + 1] != '"') std::abort();
      ++i;
    }
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::vector<std::string> expected;
  for (std::size_t start = 0; start <= input.size();) {
    const auto end = std::min(input.find('\0', start), input.size());
    args.emplace_back(input.substr(start, end - start));
    expected.push_back(utf8::to_valid(args.back()));
    start = end + 1;
  }
  if (args.size() > 64) return 0;

  const updater::InstallerPackage nsis{shell::InstallerKind::kNsis, "setup.exe"};
  const std::string nsis_line =
      updater::installer_parameters(nsis, updater::InstallMode::kPassive, args, {});
  if (split_after(nsis_line, "/P /R /UPDATE /ARGS") != expected) std::abort();

  const updater::InstallerPackage msi{shell::InstallerKind::kMsi, "setup.msi"};
  const std::string msi_line =
      updater::installer_parameters(msi, updater::InstallMode::kPassive, args, {});
  if (platform::split_command_line(launch_args_value(msi_line)) != expected) std::abort();
  return 0;
}
