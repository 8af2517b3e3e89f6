// The WebKitGTK backend: real GTK windows, each holding one web view.
#pragma once

#include <filesystem>
#include <memory>

#include "shell/backend.hpp"

namespace dovra::shell {

struct GtkOptions {
  // The folder holding the web-process extension of the bridge.
  std::filesystem::path extension_dir;
  // The program name and class given to GTK before it starts: the windows' WM_CLASS (both parts)
  // and Wayland app id, which the desktop entry's StartupWMClass names. Empty: GTK's defaults.
  std::string application_id;
  // The colour (CSS "#rrggbb") the window and its web view show before a page paints, and the
  // offline page's background: the placeholder page's. Empty: GTK's and the engine's own.
  std::string background;
};

// Initialises GTK; fails when no display can be opened.
std::expected<std::unique_ptr<Backend>, std::string> make_gtk_backend(GtkOptions options);

}  // namespace dovra::shell
