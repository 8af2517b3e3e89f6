// The windows: each one made from its settings with its web view, its window procedure, the
// state the window service reads, maximising, and what closing one does.
#include "shell/win32/win32_private.hpp"

#include <shellscalingapi.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>

namespace dovra::shell::win32 {

namespace {

// Makes, steers and tears down the top-level windows that hold the web views. create_window builds
// the native window, files a record for it in windows_, makes the controller and view through the
// backend's other methods, and shows the window last. The system calls window_proc, which recovers
// the backend from the window's user data and passes each message to on_window_message; that looks
// the record up by handle and copes with finding none. Making a web view turns the message loop,
// so the window can close midway, and create_window looks its record up again before touching it.
// Full screen state lives on the window itself as a property.
constexpr const wchar_t* kWindowClass = L"DovraWindow";
// The product icon's resource (config/windows/dovra.rc).
constexpr WORD kIconResource = 32512;

// One class serves every window of the process. Only the first call registers it, so the brush
// given then stays the background and later arguments are ignored.
void register_window_class(HBRUSH background) {
  static bool registered = false;
  if (registered) return;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = WebView2Backend::window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource),
                                                     IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                                     GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
  window_class.hIconSm = static_cast<HICON>(
      LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                 GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  // The placeholder's colour, so that nothing white shows before the web view paints.
  window_class.hbrBackground =
      background != nullptr ? background : reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = kWindowClass;
  RegisterClassExW(&window_class);
  registered = true;
}

DWORD style_for(const WindowSettings& settings) {
  // Without decorations the window is a pop-up that has no caption but keeps the thick frame, so
  // the user can still resize it by its edges.
  DWORD style = settings.decorations ? WS_OVERLAPPEDWINDOW : WS_POPUP | WS_THICKFRAME;
  // Maximising is a resize too, so a fixed-size window also loses its maximise box; window_state
  // reports maximizable by the same rule.
  if (!settings.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  if (!settings.maximizable) style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
  if (!settings.minimizable) style &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
  return style;
}

DWORD ex_style_for(const WindowSettings& settings) {
  DWORD style = 0;
  if (settings.always_on_top) style |= WS_EX_TOPMOST;
  if (settings.skip_taskbar) style |= WS_EX_TOOLWINDOW;
  return style;
}

Rect rect_of(const RECT& r) {
  return {r.left, r.top, r.right, r.bottom};
}

// The outer size of a window whose client area is `client` (physical pixels) at `dpi`.
Size outer_size(HWND hwnd, Size client, unsigned dpi) {
  // The client area starts at 0,0 and the call pushes the edges outwards, so left and top turn
  // negative and the size is a difference of edges. With a frame of 8 at the sides and bottom and
  // 31 on top, 800 by 600 becomes {-8, -31, 808, 608}, that is 816 by 639.
  RECT frame{0, 0, static_cast<LONG>(client.width), static_cast<LONG>(client.height)};
  AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)),
                           GetMenu(hwnd) != nullptr,
                           static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)), dpi);
  return {frame.right - frame.left, frame.bottom - frame.top};
}

// Sizes and places the window as its settings say, in the pixels of the monitor it is on.
void place(HWND hwnd, const WindowSettings& settings) {
  // The window must exist by now: its DPI is that of the monitor where the system first put it,
  // and both the size and a given position are scaled by it.
  const unsigned dpi = GetDpiForWindow(hwnd);
  const Size outer = outer_size(hwnd, physical_size(settings.width, settings.height, dpi), dpi);
  RECT current{};
  GetWindowRect(hwnd, &current);
  Position at{current.left, current.top};
  // A position counts only when both coordinates are given; one alone is ignored and the window is
  // placed as if there were none. A given position is used as it is, without fitting it to the
  // work area.
  if (settings.x && settings.y) {
    at = {physical(*settings.x, dpi), physical(*settings.y, dpi)};
  } else {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor);
    if (settings.center) {
      at = centre_in(outer, rect_of(monitor.rcWork));
    } else {
      // The system's default place, moved so that the window fits the work area.
      at.x = std::clamp<std::int64_t>(
          at.x, monitor.rcWork.left,
          std::max<std::int64_t>(monitor.rcWork.left, monitor.rcWork.right - outer.width));
      // The inner max keeps the upper bound from falling below the lower one, which std::clamp
      // does not allow. In a work area from 0 to 1040, a window 700 high at y 500 moves up to 340;
      // one 1200 high gets the bounds 0 and 0 and so keeps its title bar in view at the top.
      at.y = std::clamp<std::int64_t>(
          at.y, monitor.rcWork.top,
          std::max<std::int64_t>(monitor.rcWork.top, monitor.rcWork.bottom - outer.height));
    }
  }
  SetWindowPos(hwnd, nullptr, static_cast<int>(at.x), static_cast<int>(at.y),
               static_cast<int>(outer.width), static_cast<int>(outer.height),
               SWP_NOZORDER | SWP_NOACTIVATE);
}

// The window's frame and place before it went full screen, kept on the window while it is.
struct Saved {
  // The complete style value, so that leaving full screen brings back exactly the frame bits the
  // window had.
  LONG_PTR style;
  // Holds the show state as well as the normal rectangle: a window that was maximised comes back
  // maximised and can still be restored to its earlier size.
  WINDOWPLACEMENT placement;
};
// The property is also the flag: a window is in full screen exactly while it carries one. Its
// value is an owned Saved, freed by toggle_fullscreen on the way back or by forget_fullscreen when
// the window goes.
constexpr const wchar_t* kSavedProperty = L"DovraFullscreen";

// Whether the apps of the user's desktop are dark (the system's setting).
Theme system_theme() {
  // Starts as light, so a missing registry value gives the light theme.
  DWORD light = 1;
  DWORD size = sizeof(light);
  RegGetValueW(HKEY_CURRENT_USER,
               L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
               L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  return light == 0 ? Theme::kDark : Theme::kLight;
}

}  // namespace

void toggle_fullscreen(HWND hwnd) {
  if (auto* saved = static_cast<Saved*>(GetPropW(hwnd, kSavedProperty))) {
    SetWindowLongPtrW(hwnd, GWL_STYLE, saved->style);
    SetWindowPlacement(hwnd, &saved->placement);
    // Moves and resizes nothing: a changed style reaches the frame only once SWP_FRAMECHANGED
    // makes the system work the frame out again.
    SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
    RemovePropW(hwnd, kSavedProperty);
    delete saved;
    return;
  }
  auto* saved = new Saved{GetWindowLongPtrW(hwnd, GWL_STYLE), {}};
  saved->placement.length = sizeof(saved->placement);
  GetWindowPlacement(hwnd, &saved->placement);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor);
  SetPropW(hwnd, kSavedProperty, saved);
  // Clears the caption, system menu, sizing frame and both boxes, and keeps all other bits, such
  // as visibility.
  SetWindowLongPtrW(hwnd, GWL_STYLE, saved->style & ~static_cast<LONG_PTR>(WS_OVERLAPPEDWINDOW));
  // The whole monitor rather than its work area, so that the window covers the taskbar too.
  const RECT& r = monitor.rcMonitor;
  SetWindowPos(hwnd, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top,
               SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
}

void forget_fullscreen(HWND hwnd) {
  // RemovePropW returns null for a window that is not in full screen, and deleting null does
  // nothing.
  delete static_cast<Saved*>(RemovePropW(hwnd, kSavedProperty));
}

void fit_view(WindowRecord& record) {
  // Size messages arrive before the controller exists; create_window calls this again once it
  // does.
  if (!record.controller) return;
  RECT client{};
  GetClientRect(record.hwnd, &client);
  record.controller->put_Bounds(client);
}

namespace {

Monitor monitor_of(HMONITOR handle) {
  // The extended structure, announced by its size in cbSize, is what makes the system fill in the
  // device name.
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  GetMonitorInfoW(handle, &info);
  UINT dpi_x = kBaseDpi, dpi_y = kBaseDpi;
  // Only the horizontal DPI is used below, so only that one is reset when the call fails, giving a
  // scale of 1.
  if (FAILED(GetDpiForMonitor(handle, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) dpi_x = kBaseDpi;
  const RECT& r = info.rcMonitor;
  return Monitor{utf8(info.szDevice),
                 {r.right - r.left, r.bottom - r.top},
                 {r.left, r.top},
                 static_cast<double>(dpi_x) / kBaseDpi};
}

}  // namespace

std::expected<void, std::string> WebView2Backend::create_window(App& app,
                                                                const WindowSettings& settings) {
  // Set before anything can turn the loop, because on_destroyed uses it to tell the application
  // that a web view has gone.
  app_ = &app;
  // The loop is ending (a quit, or the user closed the last window while it started): no more
  // windows, and nothing failed.
  if (ending_) return {};
  // The runtime first: without it there is no window to show.
  if (auto made = environment(app); !made) {
    if (ending_) return {};
    return std::unexpected(made.error());
  }
  register_window_class(background_brush_);

  const std::wstring title = wide(settings.title);
  // The backend travels as the creation parameter, which window_proc stores on WM_NCCREATE. The
  // style has no WS_VISIBLE, so the window stays hidden until the end of this method.
  HWND hwnd = CreateWindowExW(ex_style_for(settings), kWindowClass, title.c_str(),
                              style_for(settings), CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (hwnd == nullptr) return std::unexpected(hresult_text(HRESULT_FROM_WIN32(GetLastError())));
  if (!settings.closable) {
    // This greys the close command and button only; a WM_CLOSE from elsewhere is turned down in
    // on_window_message.
    EnableMenuItem(GetSystemMenu(hwnd, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
  }

  auto owned = std::make_unique<WindowRecord>();
  // The record lives on the heap, so this reference survives the move into windows_ below, but not
  // the erasing of its entry.
  WindowRecord& record = *owned;
  record.label = settings.label;
  record.hwnd = hwnd;
  record.https = settings.use_https_scheme;
  record.devtools = settings.devtools.value_or(false);
  record.closable = settings.closable;
  record.maximizable = settings.maximizable;
  record.minimizable = settings.minimizable;
  record.min_width = settings.min_width;
  record.min_height = settings.min_height;
  record.max_width = settings.max_width;
  record.max_height = settings.max_height;
  // Filed before the web view is made: finding this same record again is how the code below
  // learns, after each wait, that the window is still open.
  windows_.insert_or_assign(settings.label, std::move(owned));
  place(hwnd, settings);

  // A window closed while the loop turned for its web view is gone already, record and all. The
  // user closing it, or a quit, while the web view was being made is no failure: the window is
  // gone and the loop ends (or goes on) as after any close.
  auto fail = [&](std::string error) -> std::expected<void, std::string> {
    // Compares addresses only, since the record may already be destroyed; it is read below only if
    // it is still the one filed. The label comes from the settings for the same reason.
    const bool closed = find(settings.label) != &record;
    if (!closed) {
      if (record.controller) record.controller->Close();
      // The record goes before the window does, so that on_destroyed finds none and returns at
      // once: a window that failed to start neither posts a quit nor reports its web view removed.
      windows_.erase(settings.label);
      DestroyWindow(hwnd);
    }
    if (closed || ending_) return {};
    return std::unexpected(std::move(error));
  };
  auto controller = create_controller(hwnd);
  if (!controller) return fail(controller.error());
  // The window closed during the wait, so no record is left to own the new controller and it has
  // to be closed here.
  if (find(settings.label) != &record) {
    (*controller)->Close();
    return {};
  }
  record.controller = *controller;
  if (const HRESULT hr = record.controller->get_CoreWebView2(record.view.put()); FAILED(hr)) {
    return fail(hresult_text(hr));
  }
  fit_view(record);
  // Must come before set_up_view, which reads the settings from the record.
  record.settings = settings;
  if (auto ready = set_up_view(app, record, std::nullopt); !ready) {
    // set_up_view registers the web view just before its first navigation, so a failure there
    // leaves it registered, and fail keeps on_destroyed from removing it.
    app.remove_webview(settings.label);
    return fail(ready.error());
  }
  if (settings.visible) {
    // Full screen comes after this call so that the placement it saves already has the maximised
    // state, to which the window then returns.
    ShowWindow(hwnd, settings.maximized ? SW_SHOWMAXIMIZED : SW_SHOW);
    if (settings.fullscreen) toggle_fullscreen(hwnd);
    UpdateWindow(hwnd);
    if (settings.focus) SetForegroundWindow(hwnd);
  }
  return {};
}

LRESULT CALLBACK WebView2Backend::window_proc(HWND hwnd, UINT message, WPARAM wparam,
                                              LPARAM lparam) {
  if (message == WM_NCCREATE) {
    // The backend that makes the window comes with its creation.
    const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
    EnableNonClientDpiScaling(hwnd);
  }
  auto* backend = reinterpret_cast<WebView2Backend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Some messages, WM_GETMINMAXINFO among them, arrive before WM_NCCREATE has stored the backend.
  if (backend == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  // Nothing thrown leaves the window procedure.
  try {
    return backend->on_window_message(hwnd, message, wparam, lparam);
  } catch (const std::exception& error) {
    std::cerr << "window message failed: " << error.what() << '\n';
  } catch (...) {
    std::cerr << "window message failed\n";
  }
  // Reached only after an exception: the message then gets the system's default handling.
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT WebView2Backend::on_window_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Null while CreateWindowExW is still running and after the record has been erased, so each case
  // that uses the record checks it.
  WindowRecord* record = find(hwnd);
  switch (message) {
    case WM_SIZE:
      if (record != nullptr) fit_view(*record);
      return 0;
    case WM_MOVE:
      if (record != nullptr && record->controller) {
        record->controller->NotifyParentWindowPositionChanged();
      }
      return 0;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // The system suggests a rectangle already scaled for the new DPI. Taking it leads to a
      // WM_SIZE, which refits the web view.
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_GETMINMAXINFO: {
      if (record == nullptr) break;
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      const unsigned dpi = GetDpiForWindow(hwnd);
      // The limits are kept for the client area in logical pixels, but the system wants outer
      // sizes in physical ones. An axis without a limit is computed from 0 and then discarded for
      // the system's own value: with only a minimum width set, the minimum height stays as it was.
      auto outer = [&](std::optional<double> w, std::optional<double> h, LONG fw, LONG fh) {
        const Size client{w ? physical(*w, dpi) : 0, h ? physical(*h, dpi) : 0};
        const Size size = outer_size(hwnd, client, dpi);
        return POINT{w ? static_cast<LONG>(size.width) : fw,
                     h ? static_cast<LONG>(size.height) : fh};
      };
      if (record->min_width || record->min_height) {
        info->ptMinTrackSize = outer(record->min_width, record->min_height, info->ptMinTrackSize.x,
                                     info->ptMinTrackSize.y);
      }
      if (record->max_width || record->max_height) {
        info->ptMaxTrackSize = outer(record->max_width, record->max_height, info->ptMaxTrackSize.x,
                                     info->ptMaxTrackSize.y);
      }
      return 0;
    }
    case WM_SETFOCUS:
      if (record != nullptr && record->controller) {
        // The keyboard focus lands on the top-level window; it is passed on so that keys reach the
        // page.
        record->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      }
      return 0;
    case WM_COMMAND:
      // The high word is 0 for a menu and 1 for an accelerator; larger values are notifications
      // from controls. Ids below kFirstMenuCommand go to the default handling.
      if (record != nullptr && HIWORD(wparam) <= 1 && LOWORD(wparam) >= kFirstMenuCommand) {
        run_menu_command(*record, LOWORD(wparam));
        return 0;
      }
      break;
    case WM_TIMER:
      if (record != nullptr) retry_timer_fired(*record);
      return 0;
    case WM_CLOSE:
      if (record != nullptr && !record->closable) return 0;
      // Sends WM_DESTROY before it returns, so on_destroyed has erased the record by then and it
      // must not be used afterwards.
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      on_destroyed(hwnd);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void WebView2Backend::on_destroyed(HWND hwnd) {
  WindowRecord* record = find(hwnd);
  if (record == nullptr) return;
  forget_fullscreen(hwnd);
  // A copy, because erasing the entry destroys the record and its label, and the label is still
  // needed after that.
  const std::string label = record->label;
  if (record->controller) record->controller->Close();
  windows_.erase(label);
  if (app_ != nullptr) app_->remove_webview(label);
  // The last window has closed: the application never refuses to exit.
  if (windows_.empty()) PostQuitMessage(kExitOk);
}

std::optional<WindowState> WebView2Backend::window_state(std::string_view window_label,
                                                         WindowParts parts) {
  auto* record = find(window_label);
  if (record == nullptr) return std::nullopt;
  HWND hwnd = record->hwnd;
  WindowState state;
  const int length = GetWindowTextLengthW(hwnd);
  // One character more than the title, for the terminating null that GetWindowTextW writes; the
  // resize below drops it.
  std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
  GetWindowTextW(hwnd, title.data(), length + 1);
  title.resize(static_cast<std::size_t>(length));
  state.title = utf8(title);
  const unsigned dpi = GetDpiForWindow(hwnd);
  state.scale_factor = static_cast<double>(dpi) / kBaseDpi;
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
  const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
  state.minimized = IsIconic(hwnd) != FALSE;
  state.maximized = IsZoomed(hwnd) != FALSE;
  state.focused = GetForegroundWindow() == hwnd;
  // WS_CAPTION is made of two bits, one of which is the plain border, so both must be set. The
  // style is read live: in full screen, where toggle_fullscreen has cleared these bits, the window
  // reports neither decorations nor resizing.
  state.decorated = (style & WS_CAPTION) == WS_CAPTION;
  state.resizable = (style & WS_THICKFRAME) != 0;
  state.maximizable = record->maximizable && state.resizable;
  state.minimizable = record->minimizable;
  state.closable = record->closable;
  state.visible = IsWindowVisible(hwnd) != FALSE;
  state.enabled = IsWindowEnabled(hwnd) != FALSE;
  state.always_on_top = (ex_style & WS_EX_TOPMOST) != 0;
  state.fullscreen = GetPropW(hwnd, kSavedProperty) != nullptr;
  state.theme = system_theme();

  if (has_part(parts, WindowParts::kGeometry)) {
    RECT outer{}, client{};
    GetWindowRect(hwnd, &outer);
    GetClientRect(hwnd, &client);
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    state.outer_size = {outer.right - outer.left, outer.bottom - outer.top};
    state.outer_position = {outer.left, outer.top};
    state.inner_size = {client.right - client.left, client.bottom - client.top};
    state.inner_position = {origin.x, origin.y};
    // The client area stands in for the web view's bounds as long as there is no controller.
    RECT bounds = client;
    if (record->controller) record->controller->get_Bounds(&bounds);
    state.webview_position = {bounds.left, bounds.top};
    state.webview_size = {bounds.right - bounds.left, bounds.bottom - bounds.top};
  }
  if (has_part(parts, WindowParts::kMonitors)) {
    // The enumeration finishes before the call returns, so the callback can fill the vector in the
    // local state through a plain pointer.
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR handle, HDC, LPRECT, LPARAM data) -> BOOL {
          reinterpret_cast<std::vector<Monitor>*>(data)->push_back(monitor_of(handle));
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&state.monitors));
    // The primary monitor's top left corner is the origin of the desktop's coordinates, so the
    // point 0,0 lies on it.
    state.primary_monitor = monitor_of(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
    state.current_monitor = monitor_of(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST));
  }
  if (has_part(parts, WindowParts::kCursor)) {
    POINT cursor{};
    if (GetCursorPos(&cursor)) state.cursor = {cursor.x, cursor.y};
  }
  return state;
}

void WebView2Backend::toggle_maximize(std::string_view window_label) {
  auto* record = find(window_label);
  if (record == nullptr) return;
  // Checked first, so that a maximised window can be restored even if its settings do not let it
  // be maximised.
  if (IsZoomed(record->hwnd)) {
    ShowWindow(record->hwnd, SW_RESTORE);
  } else if (record->maximizable) {
    ShowWindow(record->hwnd, SW_MAXIMIZE);
  }
}

}  // namespace dovra::shell::win32
