// The WebView2 backend object: what it holds, its message loop, tasks posted from any thread,
// and how it is made.
#include "shell/win32/win32_private.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "platform/win32/win32_util.hpp"
#include "support/utf8/utf8.hpp"

namespace dovra::shell {

namespace win32 {

namespace {

constexpr const wchar_t* kMessageWindowClass = L"DovraTasks";

LRESULT CALLBACK message_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunPosted) {
    auto* backend = reinterpret_cast<WebView2Backend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (backend != nullptr) backend->run_posted();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

std::wstring wide(std::string_view text) {
  // Valid UTF-8 always converts.
  return platform::win32::widen(utf8::to_valid(text)).value_or(std::wstring());
}

std::string utf8(std::wstring_view text) {
  return utf16_to_wtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::string hresult_text(HRESULT hr) {
  const auto code = static_cast<std::uint32_t>(hr);
  std::string message = platform::win32::system_message(code);
  if (message.empty()) message = "system error";
  return fmt::format("{} (0x{:08X})", message, code);
}

void PageEnd::post(const std::string& message) const {
  const std::wstring text = wide(message);
  if (frame) {
    frame->PostWebMessageAsString(text.c_str());
  } else if (view) {
    view->PostWebMessageAsString(text.c_str());
  }
}

void PageHooks::view_created(App&, WindowRecord&) {}

bool PageHooks::navigation_held() const {
  return false;
}

WebView2Backend::WebView2Backend(WebView2Options options, HWND message_window,
                                 std::unique_ptr<PageHooks> hooks)
    : options_(std::move(options)), message_window_(message_window), hooks_(std::move(hooks)) {
  SetWindowLongPtrW(message_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  if (auto colour = parse_colour(options_.background)) {
    background_brush_ = CreateSolidBrush(RGB(colour->red, colour->green, colour->blue));
  }
}

WebView2Backend::~WebView2Backend() {
  // Windows still open (the loop ended by Quit): their web views close first, and the windows go
  // without reaching this object any more.
  for (auto& [label, record] : windows_) {
    if (record->controller) record->controller->Close();
    SetWindowLongPtrW(record->hwnd, GWLP_USERDATA, 0);
    // on_destroyed no longer runs for it: what it would free goes here.
    forget_fullscreen(record->hwnd);
    if (GetMenu(record->hwnd) == record->menu) record->menu = nullptr;  // goes with the window
    DestroyWindow(record->hwnd);
  }
  windows_.clear();
  environment_.reset();
  DestroyWindow(message_window_);
  if (background_brush_ != nullptr) DeleteObject(background_brush_);
}

WindowRecord* WebView2Backend::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

WindowRecord* WebView2Backend::find(HWND hwnd) {
  for (auto& [label, record] : windows_) {
    if (record->hwnd == hwnd) return record.get();
  }
  return nullptr;
}

int WebView2Backend::run(App& app, std::function<std::optional<int>()> ready) {
  app_ = &app;
  post([this, ready = std::move(ready)] {
    if (auto status = ready()) {
      exit_status_ = *status;
      PostQuitMessage(*status);
    }
  });
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (!translate_accelerator(message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (posted_waiting()) run_posted();
  }
  if (exit_status_ == kExitOk) app.cleanup_before_exit();
  return exit_status_;
}

bool WebView2Backend::pump_until(const std::function<bool()>& done) {
  MSG message;
  while (!done()) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      // The loop is to end: leave the request for the outer loop.
      ending_ = true;
      PostQuitMessage(static_cast<int>(message.wParam));
      return false;
    }
    if (got < 0) return false;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return true;
}

void WebView2Backend::post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(task));
    wake = !wake_posted_;
    wake_posted_ = true;
  }
  // One message wakes the loop for every task queued until it runs: a thread's queue holds a
  // limited number of posted messages, and one per task could lose tasks to a full queue.
  if (wake && !PostMessageW(message_window_, kRunPosted, 0, 0)) {
    // The queue is full: the next post, or the loop's next turn, wakes it (posted_waiting).
    std::lock_guard lock(posted_mutex_);
    wake_posted_ = false;
  }
}

bool WebView2Backend::posted_waiting() {
  std::lock_guard lock(posted_mutex_);
  return !wake_posted_ && !posted_.empty();
}

void WebView2Backend::run_posted() {
  {
    std::lock_guard lock(posted_mutex_);
    // Tasks posted from here on need a message of their own: this run may end inside a task
    // that turns a loop of its own (a pop-up menu), which then runs them in their order.
    wake_posted_ = false;
  }
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(posted_mutex_);
      if (posted_.empty()) return;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    run_posted_task(task);
  }
}

}  // namespace win32

std::expected<std::unique_ptr<Backend>, std::string> make_webview2_backend(
    WebView2Options options) {
  return win32::make_backend(std::move(options), std::make_unique<win32::PageHooks>());
}

std::expected<std::unique_ptr<Backend>, std::string> win32::make_backend(
    WebView2Options options, std::unique_ptr<PageHooks> hooks) {
  // Sizes in physical pixels of each monitor; the web view scales its pages itself.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // The web view's objects live in the main thread's single-threaded apartment.
  if (const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(hr)) {
    return std::unexpected("cannot start COM: " + win32::hresult_text(hr));
  }
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW tasks{};
  tasks.cbSize = sizeof(tasks);
  tasks.lpfnWndProc = win32::message_window_proc;
  tasks.hInstance = instance;
  tasks.lpszClassName = win32::kMessageWindowClass;
  RegisterClassExW(&tasks);
  HWND message_window = CreateWindowExW(0, win32::kMessageWindowClass, L"", 0, 0, 0, 0, 0,
                                        HWND_MESSAGE, nullptr, instance, nullptr);
  if (message_window == nullptr) {
    return std::unexpected("cannot create the task window: " +
                           win32::hresult_text(HRESULT_FROM_WIN32(GetLastError())));
  }
  return std::make_unique<win32::WebView2Backend>(std::move(options), message_window,
                                                  std::move(hooks));
}

}  // namespace dovra::shell
