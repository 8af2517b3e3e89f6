#include "support/json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// Any input either fails cleanly or gives a value whose compact text reads back to the same
// value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = dovra::json::parse_strict(text);
  if (!value) return 0;
  const std::string dumped =
      value->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  auto again = dovra::json::parse_strict(dumped);
  if (!again || *again != *value) std::abort();
  return 0;
}
