// Reading the accelerator texts of menu items.
#include "shell/accelerator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace dovra::shell {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// Matches the exact name only, neither aliases nor other cases; parse_accelerator stores keys in
// that form.
const NamedKey* find_named_key(std::string_view name) {
  auto it = std::ranges::find(kNamedKeys, name, &NamedKey::name);
  return it == std::end(kNamedKeys) ? nullptr : &*it;
}

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(fmt::format("invalid accelerator `{}`: {}", text, reason));
  };
  // Splits at every `+`, which leaves at least one part even for an empty text. `Ctrl+` gives
  // `Ctrl` and an empty key; `Ctrl++` gives two empty parts and fails in the modifier loop.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Accelerator out;
  // All parts but the last are modifiers. Their order is free, and a repeated one just sets its
  // flag again.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = lower(parts[i]);
    // `CmdOrCtrl` and its variants mean Control here, while plain `Cmd` below means Super.
    if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol" ||
        m == "cmdorcontrol" || m == "commandorctrl") {
      out.control = true;
    } else if (m == "shift") {
      out.shift = true;
    } else if (m == "alt" || m == "option") {
      out.alt = true;
    } else if (m == "super" || m == "cmd" || m == "command" || m == "meta") {
      out.super = true;
    } else if (m.empty()) {
      return fail("an empty part (write `Plus` for the + key)");
    } else {
      return fail(fmt::format("unknown modifier `{}`", parts[i]));
    }
  }
  const std::string_view key = parts.back();
  if (key.empty()) return fail("no key (write `Plus` for the + key)");
  // Comes before the function keys, so a lone `f` is the letter F. Space is excluded and has to be
  // written `Space`.
  if (key.size() == 1 && key[0] > ' ' && key[0] < 0x7f) {
    out.key = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))));
    return out;
  }
  const std::string k = lower(key);
  if (k.size() >= 2 && k[0] == 'f' && std::all_of(k.begin() + 1, k.end(), ::isdigit)) {
    // from_chars reports a number too large for `n` instead of throwing.
    int n = 0;
    const auto [rest, error] = std::from_chars(k.data() + 1, k.data() + k.size(), n);
    // `F12` passes; `F0`, `F05` and `F25` do not, and fall through to the unknown key error.
    if (error == std::errc() && n >= 1 && n <= 24 && k[1] != '0') {
      out.key = fmt::format("F{}", n);
      return out;
    }
  }
  for (const auto& named : kNamedKeys) {
    if (equal_ignoring_case(key, named.name) ||
        (!named.alias.empty() && equal_ignoring_case(key, named.alias))) {
      // Stores the table's spelling, so `esc` becomes `Escape` and find_named_key can find it.
      out.key = named.name;
      return out;
    }
  }
  return fail(fmt::format("unknown key `{}`", key));
}

}  // namespace dovra::shell
