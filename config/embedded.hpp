// Data generated at build time from config/assets/ and config/icons/ (see config/codegen/).
#pragma once

#include <cstdint>
#include <span>

#include "shell/config_types.hpp"

namespace dovra::config::embedded {

// The asset table's entries: page path -> brotli stream.
std::span<const shell::AssetTable::Entry> asset_entries();

// The pixels of icons/32x32.png, 8-bit RGBA, rows top to bottom.
std::span<const std::uint8_t> default_icon_rgba();
inline constexpr std::uint32_t kDefaultIconSide = 32;

}  // namespace dovra::config::embedded
