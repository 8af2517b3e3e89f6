#include "support/semver/semver.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// Accepted text is canonical, so it prints back unchanged; a version neither differs from nor
// is newer than itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto version = dovra::semver::parse(text);
  if (!version) {
    if (version.error().empty()) std::abort();
    return 0;
  }
  if (version->to_string() != text) std::abort();
  if (dovra::semver::precedence(*version, *version) != 0) std::abort();
  if (dovra::semver::is_newer(*version, *version)) std::abort();
  if (dovra::semver::is_different(*version, *version)) std::abort();
  return 0;
}
