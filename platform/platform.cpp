#include "platform/platform.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace dovra::platform {

std::unique_ptr<Platform> make_native();
UrlSchemes& native_url_schemes();

namespace {
Platform* installed = nullptr;
}  // namespace

OsError OsError::from_errno(int code) {
  return OsError{code, std::strerror(code)};
}

OsError OsError::from(const std::error_code& error) {
  return OsError{error.value(), error.message()};
}

std::string describe(const OsError& error) {
  return fmt::format("{} (os error {})", error.message, error.code);
}

Platform& current() {
  static const std::unique_ptr<Platform> native = make_native();
  return installed != nullptr ? *installed : *native;
}

UrlSchemes& Platform::url_schemes() {
  return native_url_schemes();
}

std::expected<void, OsError> Platform::shell_execute(const std::filesystem::path&,
                                                     std::string_view) {
  return std::unexpected(OsError::from_errno(ENOSYS));
}

void set_current(Platform* platform) {
  installed = platform;
}

}  // namespace dovra::platform
