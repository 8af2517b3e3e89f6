// The program's version text. The build gives it to this file alone (DOVRA_VERSION_TEXT, from the
// CMake setting DOVRA_VERSION), so that a program made for another version links another copy of
// this one object ahead of the library's (dovra_windows_program in src/CMakeLists.txt).
#include "config/config.hpp"

#ifndef DOVRA_VERSION_TEXT
#error "DOVRA_VERSION_TEXT is set by the build"
#endif

namespace dovra::config {

std::string_view version_text() {
  return DOVRA_VERSION_TEXT;
}

}  // namespace dovra::config
