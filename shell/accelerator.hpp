// Accelerators of menu items: the text a page writes ("CmdOrCtrl+Shift+S") read into an
// `Accelerator` (backend.hpp), and the names of the keys it may name, which the backends map to
// their own keys.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/backend.hpp"

namespace dovra::shell {

// A key an accelerator names by a word: the name an `Accelerator` carries, another name the
// parser takes for it (in any case, as the name itself), and the key's X keysym name, which the
// GTK backend resolves.
struct NamedKey {
  std::string_view name;
  std::string_view alias;
  std::string_view keysym;
};

inline constexpr NamedKey kNamedKeys[] = {
    {"Space", "", "space"},      {"Enter", "Return", "Return"},  {"Tab", "", "Tab"},
    {"Escape", "Esc", "Escape"}, {"Backspace", "", "BackSpace"}, {"Delete", "", "Delete"},
    {"Insert", "", "Insert"},    {"Home", "", "Home"},           {"End", "", "End"},
    {"PageUp", "", "Page_Up"},   {"PageDown", "", "Page_Down"},  {"Up", "", "Up"},
    {"Down", "", "Down"},        {"Left", "", "Left"},           {"Right", "", "Right"},
    {"Plus", "", "plus"},        {"Minus", "", "minus"},
};

// The named key an `Accelerator` carries as `name`, or nothing (a character or F1-F24).
const NamedKey* find_named_key(std::string_view name);

// Modifiers (Ctrl, Control, CmdOrCtrl, CommandOrControl, Shift, Alt, Option, Super, Cmd,
// Command, Meta; any case) joined by `+` to one key: a printable ASCII character (kept upper
// case), F1-F24, or a named key. Fails with "invalid accelerator `{text}`: {reason}".
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

}  // namespace dovra::shell
