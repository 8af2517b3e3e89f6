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
  // Test builds only: a script run in the first page once it has loaded; its (awaited) result is
  // printed to stdout as one line "DOVRA_TEST_RESULT <json>".
  std::optional<std::string> test_script;
  // Test builds only: do not navigate away from the first page. The host's navigations are
  // skipped, and so are the page's own navigations to `web_app_origin` (the placeholder page's
  // fallback), which would otherwise keep the page from being painted while they load.
  bool hold_navigation = false;
  std::string web_app_origin;
};

// Initialises GTK; fails when no display can be opened.
std::expected<std::unique_ptr<Backend>, std::string> make_gtk_backend(GtkOptions options);

}  // namespace dovra::shell
