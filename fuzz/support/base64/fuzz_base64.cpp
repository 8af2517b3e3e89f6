// Decoding is strict (padding required, unused bits zero), so every text it accepts is the one
// encode() gives for the decoded bytes, and every encoded text decodes back.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/base64/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = dovra::base64::decode(text);
  if (decoded) {
    if (dovra::base64::encode(*decoded) != text) std::abort();
  } else if (decoded.error().empty()) {
    std::abort();
  }
  const auto encoded = dovra::base64::encode({data, size});
  const auto back = dovra::base64::decode(encoded);
  if (!back || !std::equal(back->begin(), back->end(), data, data + size) || back->size() != size) {
    std::abort();
  }
  return 0;
}
