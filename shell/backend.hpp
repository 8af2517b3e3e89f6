// What the shell needs of a window system with web views. The GTK backend drives real
// WebKitGTK windows; the headless backend keeps pages in memory for tests.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "shell/access.hpp"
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
// Parts of a window's state beyond its title and flags, which are always there.
enum class WindowParts : unsigned {
  kBasic = 0,
  kGeometry = 1,  // sizes and positions of the window and its web view
  kMonitors = 2,  // current, primary and every monitor
  kCursor = 4,    // the pointer's position
  kAll = 7,
};
constexpr bool has_part(WindowParts parts, WindowParts part) {
  return (static_cast<unsigned>(parts) & static_cast<unsigned>(part)) != 0;
}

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

// A key combination of a menu item, checked when the page sets it: modifiers and one key
// named as the page wrote it in canonical form ("A", "5", "F5", "Enter", "Space", "Up", "Plus"...).
struct Accelerator {
  bool control = false, shift = false, alt = false, super = false;
  std::string key;
};

// A menu as the backend shows it: a snapshot of a page's menu model, taken when the page shows
// the menu and again whenever the page changes a menu that is shown.
struct MenuEntry {
  enum class Kind { kSubmenu, kItem, kCheck, kIcon, kPredefined };
  Kind kind = Kind::kItem;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;                    // kCheck
  std::optional<Accelerator> accelerator;  // kItem, kCheck, kIcon
  std::string predefined;                  // kPredefined: "Separator", "Copy", "Quit"...
  std::vector<std::uint8_t> icon_rgba;     // kIcon: straight RGBA, may be empty
  std::uint32_t icon_width = 0, icon_height = 0;
  std::vector<MenuEntry> items;  // kSubmenu
  // What picking the item does on the host (kItem, kCheck, kIcon); runs on the main thread.
  std::function<void()> activate;
};

// Runs a task handed to Backend::post on the main thread. Nothing it throws leaves: the backend
// calls it from the window system's callbacks.
inline void run_posted_task(const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (const std::exception& error) {
    std::cerr << "posted task failed: " << error.what() << '\n';
  } catch (...) {
    std::cerr << "posted task failed\n";
  }
}

class Backend {
 public:
  virtual ~Backend() = default;

  // The forms of the shell's own origins whose pages this backend serves itself.
  virtual ServedOrigins served_origins() const = 0;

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
  // The window's state; only the parts asked for need be filled in (the others keep their
  // defaults), since some of them cost the window system a round trip.
  virtual std::optional<WindowState> window_state(std::string_view window_label,
                                                  WindowParts parts) = 0;
  // Window commands that act; the GTK backend honours what GTK can.
  virtual void toggle_maximize(std::string_view window_label) = 0;
  virtual void toggle_devtools(std::string_view webview_label) = 0;
  // Shows the menu as the window's menu bar, or removes the bar. Main thread.
  virtual std::expected<void, std::string> set_window_menu(
      std::string_view window_label, const std::optional<std::vector<MenuEntry>>& menu) = 0;
  // Pops the menu up over the window, at a position in the window (logical pixels) or at the
  // pointer. Main thread.
  virtual std::expected<void, std::string> popup_menu(std::string_view window_label,
                                                      const std::vector<MenuEntry>& menu,
                                                      std::optional<Position> at) = 0;
};

}  // namespace dovra::shell
