#include "platform/platform.hpp"

#include <memory>

namespace dovra::platform {

std::unique_ptr<Platform> make_native();

namespace {
Platform* installed = nullptr;
}  // namespace

Platform& current() {
  static const std::unique_ptr<Platform> native = make_native();
  return installed != nullptr ? *installed : *native;
}

void set_current(Platform* platform) {
  installed = platform;
}

}  // namespace dovra::platform
