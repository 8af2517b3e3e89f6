// The operating-system facilities the program uses, behind one small interface. The native
// implementation is chosen at build time (posix/ on Linux, win32/ on Windows); tests install
// their own with set_current().
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace dovra::platform {

class UrlSchemes;

enum class KnownFolder { kRoamingAppData, kLocalAppData };

// An operating-system failure: the system's error number and its message.
struct OsError {
  int code = 0;
  std::string message;

  // A C library error number with its strerror text.
  static OsError from_errno(int code);
  // A standard library error code: its value and its message.
  static OsError from(const std::error_code& error);
};

// "{message} (os error {code})": how the program's texts give an operating-system failure.
std::string describe(const OsError& error);

// The system's text for one of its error numbers (errno on POSIX systems; a Win32 error or an
// HRESULT on Windows); empty when it has none.
std::string system_message(std::uint32_t code);

class Platform {
 public:
  virtual ~Platform() = default;

  // A per-user folder; fails when the system cannot name an absolute one.
  virtual std::expected<std::filesystem::path, OsError> known_folder(KnownFolder folder) = 0;
  virtual std::optional<std::string> get_env(std::string_view name) = 0;
  // Sets a variable of this process's environment, replacing any inherited value.
  virtual std::expected<void, OsError> set_env(std::string_view name, std::string_view value) = 0;
  // The process's arguments as recorded at start, program path first.
  virtual std::vector<std::string> args() = 0;
  // The running executable's final path (links followed).
  virtual std::expected<std::filesystem::path, OsError> executable_path() = 0;
  virtual std::filesystem::path temp_dir() = 0;
  // Fills the buffer from the system's random source.
  virtual std::expected<void, OsError> random_bytes(std::span<std::uint8_t> out) = 0;
  // The handlers of URL schemes (platform/url_schemes.hpp); by default the native ones: the
  // registry's URL protocols on Windows, the desktop's handler database on Linux.
  virtual UrlSchemes& url_schemes();
  // Starts a program the way the shell's "open" verb does (ShellExecuteW with no owner window,
  // no working folder and SW_SHOW on Windows), with `parameters` as the text of its command line
  // after the program name, and returns without waiting for it. Fails when the program cannot
  // be started. By default it is not supported.
  virtual std::expected<void, OsError> shell_execute(const std::filesystem::path& program,
                                                     std::string_view parameters);
};

// The platform in use: the native one unless a test installed another.
Platform& current();
// Installs a platform (tests); nullptr restores the native one. Not thread-safe: call it before
// other threads use the platform.
void set_current(Platform* platform);
// Records the process arguments for args(); called once by the program entry.
void record_args(int argc, char** argv);

}  // namespace dovra::platform
