// Paths as UTF-8 text, the form they take on our side of the installer code.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace dovra::updater {

inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace dovra::updater
