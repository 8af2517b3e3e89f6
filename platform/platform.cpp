#include "platform/platform.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

namespace dovra::platform {

std::unique_ptr<Platform> make_native();
UrlSchemes& native_url_schemes();

namespace {
Platform* installed = nullptr;
}  // namespace

Platform& current() {
  static const std::unique_ptr<Platform> native = make_native();
  return installed != nullptr ? *installed : *native;
}

UrlSchemes& Platform::url_schemes() {
  return native_url_schemes();
}

std::expected<void, OsError> Platform::shell_execute(const std::filesystem::path&,
                                                     std::string_view) {
  return std::unexpected(OsError{ENOSYS, std::strerror(ENOSYS)});
}

void set_current(Platform* platform) {
  installed = platform;
}

}  // namespace dovra::platform
