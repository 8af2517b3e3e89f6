#include "platform/platform.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

namespace dovra::platform {

std::unique_ptr<Platform> make_native();
Registry& native_registry();

namespace {
Platform* installed = nullptr;
}  // namespace

Platform& current() {
  static const std::unique_ptr<Platform> native = make_native();
  return installed != nullptr ? *installed : *native;
}

Registry& Platform::registry() {
  return native_registry();
}

std::expected<void, OsError> Platform::shell_execute(const std::filesystem::path&,
                                                     std::string_view) {
  return std::unexpected(OsError{ENOSYS, std::strerror(ENOSYS)});
}

void set_current(Platform* platform) {
  installed = platform;
}

}  // namespace dovra::platform
