#include "support/rfc3339/rfc3339.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// Every parsed date-time can be written, and the text reads back to the same instant and
// offset.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto dt = dovra::rfc3339::parse(text);
  if (!dt) return 0;
  auto written = dovra::rfc3339::try_format(*dt);
  if (!written) std::abort();
  auto again = dovra::rfc3339::parse(*written);
  if (!again || *again != *dt) std::abort();
  return 0;
}
