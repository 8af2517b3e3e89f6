// What the test programs' hooks share (test_hooks.hpp).
#include "shell/test_hooks.hpp"

namespace dovra::shell {

bool under_origin(std::string_view uri, std::string_view origin) {
  return !origin.empty() && uri.starts_with(origin) &&
         (uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?');
}

}  // namespace dovra::shell
