/*
 * Answers a request path with an embedded asset and its MIME type. serve_asset trims and decodes
 * the path, then tries a series of keys in the asset table until one answers. The MIME type comes
 * from the key that answered, not from the path asked for, so a page found through a fallback is
 * still served as HTML.
 */
#include "shell/asset_server.hpp"

#include <fmt/format.h>

#include "support/utf8/utf8.hpp"

namespace dovra::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Endings are compared case-sensitively, so "/A.PNG" is served as application/octet-stream.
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
    // A '%' without two hex digits after it is kept as it is: "%41" gives 4 * 16 + 1 = 65, "A",
    // while "%4" and "%zz" stay unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // Validity is checked only once all bytes are there, since one character may span several
  // escapes, as in "%C3%A9".
  return utf8::to_valid(bytes);
}

std::expected<ServedAsset, std::string> serve_asset(const AssetTable& assets,
                                                    std::string_view request_path,
                                                    std::vector<std::string>* diagnostics) {
  // The slash goes before decoding, so an encoded "%2F" at the end stays. "/" becomes empty and
  // means the index page; "/docs/" becomes "docs" and tries /docs, /docs.html, /docs/index.html,
  // then /index.html.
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
  // The key is built by appending: g++ 12 at -O3 took an insert of "/" at the front of the
  // inlined "index.html" for an overlapping copy (-Wrestrict).
  auto lookup = [&](std::string_view name) -> std::optional<ServedAsset> {
    std::string key;
    key.append(1, '/').append(name);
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
  // Any unknown path ends here, a missing image too, so the error is reached only when the table
  // has no /index.html.
  if (auto found = lookup("index.html")) return *found;
  return std::unexpected(fmt::format("asset not found: {}", path));
}

}  // namespace dovra::shell
