// The Windows backend: Win32 top-level windows, each holding one WebView2 web view.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "shell/backend.hpp"

namespace dovra::shell {

struct WebView2Options {
  // The colour ("#rrggbb") the window and its web view show before a page paints, and the
  // offline page's background: the placeholder page's. Empty: the system's and the runtime's.
  std::string background;
};

// Makes the process aware of each monitor's DPI and the main thread a COM apartment; the web
// view's runtime is looked for when the first window is made.
std::expected<std::unique_ptr<Backend>, std::string> make_webview2_backend(WebView2Options options);

}  // namespace dovra::shell
