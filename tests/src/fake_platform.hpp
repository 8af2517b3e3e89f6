// A platform for the tests: known folders and the temporary folder of our choosing, an
// environment of its own, a recording shell-execute, and failures on demand.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace dovra::app::fakes {

// A fresh empty folder, removed with the object.
class TempDir {
 public:
  // If no folder can be made, path_ stays empty and nothing is thrown here, so path() then returns
  // an empty path.
  TempDir() {
#ifdef _WIN32
    // No mkdtemp: a random name, taken only when the folder is new.
    std::random_device random;
    // The loop ends as soon as path_ is set, or after 100 candidates.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const auto candidate = std::filesystem::temp_directory_path() /
                             ("dovra-app-" + std::to_string(random()) + std::to_string(random()));
      std::error_code error;
      // For a folder that already exists create_directory returns false without an error, so a
      // candidate made by someone else is not adopted and later removed with its contents.
      if (std::filesystem::create_directory(candidate, error)) path_ = candidate;
    }
#else
    // mkdtemp writes the chosen name over the six X in place, so the pattern has to be a writable
    // string of our own.
    std::string pattern = (std::filesystem::temp_directory_path() / "dovra-app-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
#endif
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A copy would hold the same path, and the first of the two to go would remove the folder under
  // the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const {
    return path_;
  }

 private:
  std::filesystem::path path_;
};

class FakePlatform final : public platform::Platform {
 public:
  struct ShellCall {
    std::filesystem::path program;
    std::string parameters;
  };

  // Unset makes known_folder fail with ENOENT for that folder.
  std::optional<std::filesystem::path> roaming, local;
  std::optional<std::filesystem::path> temp;  // unset: the system's temporary folder
  // The transparent std::less<> lets get_env search with a string_view without building a string.
  std::map<std::string, std::string, std::less<>> env;
  std::optional<platform::OsError> set_env_error;
  std::optional<platform::OsError> random_error;
  std::vector<std::uint8_t> random_data;  // repeated to fill; empty: a fixed pattern
  int set_env_calls = 0;
  std::vector<ShellCall> shell_calls;
  std::optional<platform::OsError> shell_error;  // returned by shell_execute after recording

  std::expected<std::filesystem::path, platform::OsError> known_folder(
      platform::KnownFolder folder) override {
    // Anything but kRoamingAppData is answered with `local`.
    const auto& path = folder == platform::KnownFolder::kRoamingAppData ? roaming : local;
    if (!path) return std::unexpected(platform::OsError{ENOENT, "no such known folder"});
    return *path;
  }
  std::optional<std::string> get_env(std::string_view name) override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, platform::OsError> set_env(std::string_view name,
                                                 std::string_view value) override {
    // Counted before the failure check, so a refused call counts too, while `env` stays as it was.
    ++set_env_calls;
    if (set_env_error) return std::unexpected(*set_env_error);
    env[std::string(name)] = std::string(value);
    return {};
  }
  std::vector<std::string> args() override { return {"dovra"}; }
  std::expected<std::filesystem::path, platform::OsError> executable_path() override {
    return std::filesystem::path("/nonexistent/dovra");
  }
  std::filesystem::path temp_dir() override {
    return temp ? *temp : std::filesystem::temp_directory_path();
  }
  std::expected<void, platform::OsError> random_bytes(std::span<std::uint8_t> out) override {
    if (random_error) return std::unexpected(*random_error);
    for (std::size_t i = 0; i < out.size(); ++i) {
      // The fixed pattern starts 11, 48, 85 and wraps at 256: index 7 gives 270, stored as 14.
      // With random_data {1, 2} the output is 1, 2, 1, 2 and so on.
      out[i] = random_data.empty() ? static_cast<std::uint8_t>(i * 37 + 11)
                                   : random_data[i % random_data.size()];
    }
    return {};
  }
  std::expected<void, platform::OsError> shell_execute(const std::filesystem::path& program,
                                                       std::string_view parameters) override {
    shell_calls.push_back({program, std::string(parameters)});
    if (shell_error) return std::unexpected(*shell_error);
    return {};
  }
};

// Installs the platform for the lifetime of the object.
class ScopedPlatform {
 public:
  // The pointer refers to the caller's object, so `os` has to outlive this one. The destructor
  // sets null and does not bring back a platform that was current before.
  explicit ScopedPlatform(platform::Platform& os) { platform::set_current(&os); }
  ~ScopedPlatform() { platform::set_current(nullptr); }
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;
};

// Writes the settings file under the roaming folder, creating its folders.
inline std::filesystem::path write_settings(const std::filesystem::path& roaming,
                                            std::string_view content) {
  const auto folder = roaming / "dovra" / "desktop" / "config";
  std::filesystem::create_directories(folder);
  const auto file = folder / "dovra-settings.json";
  // The stream is a temporary, closed at the end of this statement, so the content is in the file
  // before the path is returned. Binary mode keeps line ends as given.
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

}  // namespace dovra::app::fakes
