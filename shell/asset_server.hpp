// How the shell's local origin turns a request path into an embedded page.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config_types.hpp"

namespace dovra::shell {

struct ServedAsset {
  std::string key;  // the asset key that answered
  std::string body;
  std::string mime_type;
};

// Looks the path up with its fallbacks (the path, path.html, path/index.html, index.html).
// Debug diagnostics for each fallback go to `diagnostics` when given; the program discards them.
std::expected<ServedAsset, std::string> serve_asset(
    const AssetTable& assets, std::string_view request_path,
    std::vector<std::string>* diagnostics = nullptr);

// Percent-decodes; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

}  // namespace dovra::shell
