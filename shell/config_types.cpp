/*
 * Looks up parts of the built-in configuration and unpacks the embedded pages. Window, settings
 * and asset lookups report a miss as null or an empty optional, so callers must test the result.
 * An asset is found by its exact key and decompressed afresh on each call, with no cache, so a
 * damaged entry looks the same to the caller as a missing one.
 */
#include "shell/config_types.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace dovra::shell {

const WindowSettings* BuiltInConfig::find_window(std::string_view label) const {
  auto it = std::ranges::find(windows, label, &WindowSettings::label);
  // The pointer refers into `windows` and goes stale if that vector is changed or destroyed.
  return it == windows.end() ? nullptr : &*it;
}

json::Value BuiltInConfig::plugin_settings(std::string_view service) const {
  auto it = plugins.find(std::string(service));
  return it == plugins.end() ? json::Value() : it->second;
}

namespace {

// Decompresses a whole brotli stream; nothing when the stream is damaged or truncated, or has
// bytes after its end.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> input) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::string out;
  const std::uint8_t* next_in = input.data();
  std::size_t avail_in = input.size();
  std::uint8_t buffer[4096];
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                               &avail_out, &next_out, nullptr);
    // Append before looking at the result: the last chunk arrives together with the success code.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      // The whole input was offered at the first call, so a wish for more means the stream is cut
      // short.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

std::optional<std::string> AssetTable::get(std::string_view key) const {
  auto it = std::ranges::find(entries_, key, &Entry::key);
  if (it == entries_.end()) return std::nullopt;
  return brotli_decompress(it->compressed);
}

std::string_view installer_kind_name(InstallerKind kind) {
  switch (kind) {
    case InstallerKind::kDeb:
      return "deb";
    case InstallerKind::kRpm:
      return "rpm";
    case InstallerKind::kAppImage:
      return "appimage";
    case InstallerKind::kMsi:
      return "msi";
    case InstallerKind::kNsis:
      return "nsis";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

}  // namespace dovra::shell
