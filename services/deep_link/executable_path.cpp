/*
 * Gives the path of the running executable in its ordinary form where that is possible.
 * executable_path_text asks the platform for the path, and strip_verbatim_prefix shortens it only
 * after plain_component has accepted each part after the drive; otherwise the text is returned as
 * it came. The tests are strict because without the prefix Windows normalises the path, which
 * could then name another file.
 */
#include "services/deep_link/executable_path.hpp"

#include <array>

#include "platform/platform.hpp"
#include "platform/registry.hpp"

namespace dovra::deep_link {

namespace {

constexpr std::string_view kVerbatimPrefix = "\\\\?\\";

bool ascii_alpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Folds only ASCII letters; bytes of other characters have to match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

bool reserved_device_name(std::string_view component) {
  // The part before the first dot, trailing spaces ignored, decides ("con .txt" is CON).
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equals_ignoring_case(base, name)) return true;
  }
  if (base.size() < 4) return false;
  // For "com1.log" base is "com1", the stem matches COM and the digit is "1", so the name is
  // reserved. "COM10" and "COM0" are not.
  const std::string_view stem = base.substr(0, 3);
  if (!equals_ignoring_case(stem, "COM") && !equals_ignoring_case(stem, "LPT")) return false;
  const std::string_view digit = base.substr(3);
  static constexpr std::array<std::string_view, 3> kSuperscripts = {"\xC2\xB9", "\xC2\xB2",
                                                                    "\xC2\xB3"};
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // In UTF-8 these superscript digits take two bytes each, so they are compared as strings.
  for (auto superscript : kSuperscripts) {
    if (digit == superscript) return true;
  }
  return false;
}

bool plain_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  auto wide = platform::utf8_to_utf16(component);
  if (!wide || wide->size() > 255) return false;
  for (char16_t unit : *wide) {
    if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F)) return false;  // Unicode Cc
    if (std::u16string_view(u"\"*/:<>?\\|").find(unit) != std::u16string_view::npos) return false;
  }
  if (component.back() == ' ' || component.back() == '.') return false;
  return !reserved_device_name(component);
}

}  // namespace

std::optional<std::string> strip_verbatim_prefix(std::string_view path) {
  if (!path.starts_with(kVerbatimPrefix)) return std::nullopt;
  const std::string_view rest = path.substr(kVerbatimPrefix.size());
  // Only a drive path can lose the prefix; \\?\UNC\server\share fails here because its second
  // character is not a colon.
  if (rest.size() < 3 || !ascii_alpha(rest[0]) || rest[1] != ':' || rest[2] != '\\') {
    return std::nullopt;
  }
  std::string_view components = rest.substr(3);
  while (!components.empty()) {
    // For C:\bin\app.exe this checks "bin" and then "app.exe"; a doubled backslash gives an empty
    // part, which is refused.
    const auto end = components.find('\\');
    if (!plain_component(components.substr(0, end))) return std::nullopt;
    if (end == std::string_view::npos) break;
    components.remove_prefix(end + 1);
    if (components.empty()) return std::nullopt;  // a trailing separator
  }
  return std::string(rest);
}

std::expected<std::string, std::string> executable_path_text() {
  auto path = platform::current().executable_path();
  if (!path) return std::unexpected(platform::describe(path.error()));
  std::string text = path->string();
  if (auto stripped = strip_verbatim_prefix(text)) return std::move(*stripped);
  return text;
}

}  // namespace dovra::deep_link
