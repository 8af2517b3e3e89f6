// Linux stand-ins for the Windows facilities: XDG folders for the known folders, /proc/self/exe
// for the executable path, getrandom for the random source, a
// file-backed registry (file_registry.hpp).
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/platform.hpp"
#include "platform/posix/file_registry.hpp"

namespace dovra::platform {

namespace {

std::vector<std::string>& recorded_args() {
  static std::vector<std::string> args;
  return args;
}

OsError os_error(int code) {
  return OsError{code, std::strerror(code)};
}

class PosixPlatform final : public Platform {
 public:
  std::expected<std::filesystem::path, OsError> known_folder(KnownFolder folder) override {
    const char* xdg = folder == KnownFolder::kRoamingAppData ? "XDG_CONFIG_HOME" : "XDG_DATA_HOME";
    const char* fallback = folder == KnownFolder::kRoamingAppData ? ".config" : ".local/share";
    if (const char* value = std::getenv(xdg); value != nullptr && value[0] == '/') {
      return std::filesystem::path(value);
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
      return std::filesystem::path(home) / fallback;
    }
    return std::unexpected(OsError{ENOENT, "The system cannot find the file specified."});
  }

  std::optional<std::string> get_env(std::string_view name) override {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::expected<void, OsError> set_env(std::string_view name, std::string_view value) override {
    if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
      return std::unexpected(os_error(errno));
    }
    return {};
  }

  std::vector<std::string> args() override { return recorded_args(); }

  std::expected<std::filesystem::path, OsError> executable_path() override {
    std::error_code error;
    auto path = std::filesystem::canonical("/proc/self/exe", error);
    if (error) return std::unexpected(os_error(error.value()));
    return path;
  }

  std::filesystem::path temp_dir() override {
    if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && dir[0] != '\0') return dir;
    return "/tmp";
  }

  std::expected<void, OsError> random_bytes(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
      }
      done += static_cast<std::size_t>(got);
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Platform> make_native() {
  return std::make_unique<PosixPlatform>();
}

Registry& native_registry() {
  static FileRegistry registry(native_registry_options());
  return registry;
}

void record_args(int argc, char** argv) {
  auto& args = recorded_args();
  args.assign(argv, argv + argc);
}

}  // namespace dovra::platform
