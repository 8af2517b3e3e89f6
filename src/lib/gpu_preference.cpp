/*
 * Turns a stored setting into an environment variable: the path is worked out, the file read whole
 * and parsed, and the variable set only on an explicit true. Startup must run this before a web
 * view exists. A missing file, a directory or malformed JSON leaves the environment as it was and
 * still counts as success.
 */
#include "src/lib/gpu_preference.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "support/json/json.hpp"

namespace dovra::app {

std::optional<std::filesystem::path> settings_file(platform::Platform& os) {
  auto roaming = os.known_folder(platform::KnownFolder::kRoamingAppData);
  auto local = os.known_folder(platform::KnownFolder::kLocalAppData);
  // The local folder only gates the result; the path is built from the roaming one alone.
  if (!roaming || !local) return std::nullopt;
  return *roaming / "dovra" / "desktop" / "config" / "dovra-settings.json";
}

bool wants_gpu_disabled(std::string_view content) {
  auto value = json::parse_strict(content);
  if (!value || !value->is_object()) return false;
  // A top-level boolean decides alone, even when false: {"disableGpuAcceleration": false, "state":
  // {"disableGpuAcceleration": true}} gives false. A top-level value of another type is passed
  // over and the nested one is read.
  if (auto top = value->find("disableGpuAcceleration"); top != value->end() && top->is_boolean()) {
    return top->get<bool>();
  }
  auto state = value->find("state");
  if (state == value->end() || !state->is_object()) return false;
  auto nested = state->find("disableGpuAcceleration");
  return nested != state->end() && nested->is_boolean() && nested->get<bool>();
}

std::expected<void, std::string> apply_gpu_preference(platform::Platform& os) {
  auto path = settings_file(os);
  if (!path) return {};
  std::error_code error;
  if (!std::filesystem::exists(*path, error) || error) return {};
  if (std::filesystem::is_directory(*path, error)) return {};
  std::ifstream file(*path, std::ios::binary);
  if (!file) return {};
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const bool read_failed = file.bad();
  file.close();
  if (read_failed || !wants_gpu_disabled(content)) return {};
  if (auto set = os.set_env(kBrowserArgsVariable, kDisableGpuArgument); !set) {
    return std::unexpected(fmt::format("failed to set environment variable `{:?}` to `{:?}`: {}",
                                       kBrowserArgsVariable, kDisableGpuArgument,
                                       set.error().message));
  }
  return {};
}

}  // namespace dovra::app
