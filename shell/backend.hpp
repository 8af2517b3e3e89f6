// What the shell needs of a window system with web views. The GTK backend drives real
// WebKitGTK windows; the headless backend keeps pages in memory for tests.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/config_types.hpp"
#include "support/json/json.hpp"
#include "support/url/url.hpp"

namespace dovra::shell {

class App;

struct Size {
  std::int64_t width = 0, height = 0;
};
struct Position {
  std::int64_t x = 0, y = 0;
};
struct Monitor {
  std::string name;
  Size size;
  Position position;
  double scale_factor = 1.0;
};

// A snapshot of a window's state for the window and web-view queries (physical pixels).
struct WindowState {
  std::string title;
  Size inner_size, outer_size;
  Position inner_position, outer_position;
  double scale_factor = 1.0;
  bool fullscreen = false, minimized = false, maximized = false, focused = false;
  bool decorated = true, resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, enabled = true, always_on_top = false;
  std::optional<Theme> theme;
  std::optional<Monitor> current_monitor, primary_monitor;
  std::vector<Monitor> monitors;
  Position cursor;
  Position webview_position;
  Size webview_size;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Creates a window with one web view labelled like it; the page of settings.url starts loading.
  virtual std::expected<void, std::string> create_window(App& app,
                                                         const WindowSettings& settings) = 0;
  virtual std::expected<void, std::string> navigate(std::string_view webview_label,
                                                    const url::Url& url) = 0;
  // Runs the event loop until the last window has closed; `ready` runs on its first turn and
  // may stop the loop with an exit status.
  virtual int run(App& app, std::function<std::optional<int>()> ready) = 0;
  // Runs the task on the main thread; callable from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Hands a message (an event, a channel notice) to the page of the web view; main thread.
  virtual void deliver(std::string_view webview_label, const json::Value& message) = 0;
  virtual std::optional<WindowState> window_state(std::string_view window_label) = 0;
  // Window commands that act; the GTK backend honours what GTK can.
  virtual void toggle_maximize(std::string_view window_label) = 0;
  virtual void toggle_devtools(std::string_view webview_label) = 0;
};

}  // namespace dovra::shell
