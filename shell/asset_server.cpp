#include "shell/asset_server.hpp"

#include <fmt/format.h>

namespace dovra::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-8 sequence at the start of `s`: its length when valid; otherwise the length of its
// maximal ill-formed part (at least 1), which becomes one replacement character.
struct Utf8Sequence {
  std::size_t length;
  bool valid;
};
Utf8Sequence utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= s.size()) return {i, false};
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (b(i) < lo || b(i) > hi) return {i, false};
  }
  return {length, true};
}

std::string mime_for(std::string_view key) {
  auto ends = [&](std::string_view ext) { return key.ends_with(ext); };
  if (ends(".html") || ends(".htm")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/vnd.microsoft.icon";
  if (ends(".wasm")) return "application/wasm";
  return "application/octet-stream";
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  std::string out;
  out.reserve(bytes.size());
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto [n, valid] = utf8_sequence(rest);
    if (valid) {
      out.append(rest.substr(0, n));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    rest.remove_prefix(n);
  }
  return out;
}

std::expected<ServedAsset, std::string> serve_asset(const AssetTable& assets,
                                                    std::string_view request_path,
                                                    std::vector<std::string>* diagnostics) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode_lossy(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  auto note = [&](std::string text) {
    if (diagnostics != nullptr) diagnostics->push_back(std::move(text));
  };
  auto lookup = [&](std::string key) -> std::optional<ServedAsset> {
    key.insert(0, "/");
    auto body = assets.get(key);
    if (!body) return std::nullopt;
    return ServedAsset{key, std::move(*body), mime_for(key)};
  };
  if (auto found = lookup(path)) return *found;
  note(fmt::format("Asset `{}` not found; fallback to {}.html", path, path));
  if (auto found = lookup(path + ".html")) return *found;
  note(fmt::format("Asset `{}` not found; fallback to {}/index.html", path, path));
  if (auto found = lookup(path + "/index.html")) return *found;
  note(fmt::format("Asset `{}` not found; fallback to index.html", path));
  if (auto found = lookup("index.html")) return *found;
  return std::unexpected(fmt::format("asset not found: {}", path));
}

}  // namespace dovra::shell
