#include "platform/platform.hpp"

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

void set_current(Platform* platform) {
  installed = platform;
}

}  // namespace dovra::platform
