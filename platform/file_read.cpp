#include "platform/file_read.hpp"

namespace dovra::platform {

std::optional<ReadError> refuse_size(std::uint64_t size, const ReadOptions& options) {
  if (!options.max_bytes || size <= *options.max_bytes) return std::nullopt;
  return ReadError{.kind = ReadError::Kind::kTooLarge, .size = size};
}

}  // namespace dovra::platform
