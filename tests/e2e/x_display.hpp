// The X display as a window manager and a screen reader see it: top-level windows of a process,
// their titles, sizes and pixels, and the close request of a window manager's close button.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace dovra::e2e {

class XDisplay {
 public:
  using Window = unsigned long;

  // The display named `name`, by default the one $DISPLAY names; nothing when it cannot be opened.
  static std::unique_ptr<XDisplay> open(const char* name = nullptr);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // The largest viewable top-level window whose _NET_WM_PID is `pid`; 0 when there is none.
  Window find_window(int pid);
  std::string title(Window window);
  // Width and height of the window's client area.
  std::optional<std::pair<int, int>> size(Window window);
  // The pixel at (x, y) of the window as 0xRRGGBB.
  std::optional<std::uint32_t> pixel(Window window, int x, int y);
  // The pixel at the centre of the window.
  std::optional<std::uint32_t> centre_pixel(Window window);
  // Sends WM_DELETE_WINDOW, as a window manager's close button does.
  void request_close(Window window);

 private:
  explicit XDisplay(void* display) : display_(display) {}
  void* display_;
};

}  // namespace dovra::e2e
