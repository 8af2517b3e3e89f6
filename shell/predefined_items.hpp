// The predefined menu items the window backends act on: the editing commands on the web view, the
// others on the window. The rest of the predefined items belong to another desktop system and are
// left out of shown menus; a Separator is a separator.
#pragma once

#include <string_view>

namespace dovra::shell {

inline constexpr std::string_view kShownPredefined[] = {
    "Copy",     "Cut",      "Paste",      "SelectAll",   "Undo", "Redo",
    "Minimize", "Maximize", "Fullscreen", "CloseWindow", "Quit", "About"};

}  // namespace dovra::shell
