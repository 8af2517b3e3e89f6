#include "services/updater/install/command_line.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "platform/registry.hpp"
#include "services/updater/install/utf8_path.hpp"
#include "support/utf8/utf8.hpp"

namespace dovra::updater {

namespace {

constexpr std::string_view nsis_mode_switches(InstallMode mode) {
  switch (mode) {
    case InstallMode::kBasicUi:
      return "";
    case InstallMode::kQuiet:
      return "/S /R";
    case InstallMode::kPassive:
      break;
  }
  return "/P /R";
}

constexpr std::string_view msi_mode_switch(InstallMode mode) {
  switch (mode) {
    case InstallMode::kBasicUi:
      return "/qb+";
    case InstallMode::kQuiet:
      return "/quiet";
    case InstallMode::kPassive:
      break;
  }
  return "/passive";
}

// Copies `text` with every double quote written as four, doubling the backslashes right before
// each quote and, when `closing` is set, those at the end (a quote follows them there), so that
// the backslashes stay literal once the command line is split.
void append_msi_quoted(std::string& out, std::string_view text, bool closing) {
  std::size_t backslashes = 0;
  for (const char c : text) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      out.append(backslashes, '\\');
      out.append("\"\"\"\"");
      backslashes = 0;
      continue;
    } else {
      backslashes = 0;
    }
    out.push_back(c);
  }
  if (closing) out.append(backslashes, '\\');
}

}  // namespace

std::string nsis_argument(std::string_view arg) {
  const bool quoted = arg.empty() || arg.find_first_of(" \t/") != std::string_view::npos;
  std::string out;
  if (quoted) out.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      out.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out.push_back(c);
  }
  if (quoted) {
    out.append(backslashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::string msi_argument(std::string_view arg) {
  if (arg.empty()) return "\"\"\"\"";
  // A space, a tab or a quote asks for quotes: the relaunched program's command line is split at
  // spaces and tabs. A slash is read as part of the argument.
  if (arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out;
  const auto equals = arg.find('=');
  // Only the value of "-name=value" goes between quotes, unless the name holds a space, a tab or
  // a quote, which outside quotes would split the argument or start a quoted run.
  if (arg.front() == '-' && equals != std::string_view::npos &&
      arg.substr(0, equals).find_first_of(" \t\"") == std::string_view::npos) {
    append_msi_quoted(out, arg.substr(0, equals), false);
    out.append("=\"\"");
    append_msi_quoted(out, arg.substr(equals + 1), true);
  } else {
    out.append("\"\"");
    append_msi_quoted(out, arg, true);
  }
  out.append("\"\"");
  return out;
}

std::string installer_parameters(const InstallerPackage& installer, InstallMode mode,
                                 std::span<const std::string> launch_args,
                                 std::span<const std::string> installer_args) {
  std::vector<std::string> parts;
  if (installer.kind == shell::InstallerKind::kNsis) {
    if (const auto switches = nsis_mode_switches(mode); !switches.empty()) {
      parts.emplace_back(switches);
    }
    parts.emplace_back("/UPDATE");
    parts.emplace_back("/ARGS");
    for (const auto& arg : launch_args) parts.push_back(nsis_argument(utf8::to_valid(arg)));
    parts.insert(parts.end(), installer_args.begin(), installer_args.end());
  } else {
    parts.emplace_back("/i");
    parts.push_back(fmt::format("\"{}\"", path_text(installer.path)));
    parts.emplace_back(msi_mode_switch(mode));
    parts.emplace_back("/promptrestart");
    parts.insert(parts.end(), installer_args.begin(), installer_args.end());
    parts.emplace_back("AUTOLAUNCHAPP=True");
    std::vector<std::string> escaped;
    for (const auto& arg : launch_args) escaped.push_back(msi_argument(utf8::to_valid(arg)));
    parts.push_back(fmt::format("LAUNCHAPPARGS=\"{}\"", fmt::join(escaped, " ")));
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

std::filesystem::path msiexec_program(const std::optional<std::string>& system_root) {
  if (!system_root || !platform::utf8_to_utf16(*system_root)) return "msiexec.exe";
  return utf8_path(*system_root + "\\System32\\msiexec.exe");
}

}  // namespace dovra::updater
