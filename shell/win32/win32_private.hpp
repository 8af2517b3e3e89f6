// What the files of the WebView2 backend share: the backend object, a window's record, and the
// helpers each file offers the others. Included by shell/win32 only.
//
//   backend.cpp            the backend object, its message loop, post, make_webview2_backend
//   window.cpp             the windows: making one, its procedure, its state, closing
//   environment.cpp        the runtime's environment (user data folder) and each controller
//   web_view.cpp           each web view's settings, the bridge script, navigation, events,
//                          developer tools, new windows
//   resource_requests.cpp  the asset protocol's and the custom protocols' answers
//   page_messages.cpp      the bridge's requests from the top document and from frames, answers
//   offline_page.cpp       the offline page, its retries, the network's return, reload keys
//   menus.cpp              window menus, pop-up menus, accelerators
//   page_rules.cpp         the decisions that need no window system (built on every machine)
//   test_hooks.cpp         the test program's hooks (PageHooks), linked by dovra-test.exe alone
#pragma once

// asio (through the shell) needs winsock2.h ahead of windows.h.
#include <winsock2.h>

#include <windows.h>

#include <WebView2.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/win32/com_handler.hpp"
#include "shell/win32/com_ptr.hpp"
#include "shell/win32/page_rules.hpp"
#include "shell/win32/webview2_backend.hpp"

namespace dovra::shell::win32 {

// The web view's NavigationStarting and FrameNavigationStarting handlers.
using StartingHandler = Handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                ICoreWebView2NavigationStartingEventArgs*>;
// The web view's NavigationCompleted handlers.
using CompletedHandler = Handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                                 ICoreWebView2NavigationCompletedEventArgs*>;
// The web view's WebMessageReceived handlers.
using MessageHandler = Handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                               ICoreWebView2WebMessageReceivedEventArgs*>;

// The message that runs the posted tasks, sent to the backend's message-only window.
inline constexpr UINT kRunPosted = WM_APP + 1;
// The first command id of menu items; the ids below are the system's.
inline constexpr UINT kFirstMenuCommand = 0x1000;

// Where a page's answers go: the web view's top document, or one frame of it.
struct PageEnd {
  ComPtr<ICoreWebView2> view;
  ComPtr<ICoreWebView2Frame2> frame;
  // Counts the documents that came into this end (ContentLoading): an answer goes only to the
  // document that asked, never to one that came after it, perhaps of another origin.
  std::uint64_t document = 0;
  void post(const std::string& message) const;
};

class OfflinePage;
struct WindowRecord;

// What the test program adds to each web view (test_hooks.cpp, linked by it alone); the shipped
// program's hooks do nothing.
class PageHooks {
 public:
  virtual ~PageHooks() = default;
  // A web view has been set up, before its first navigation (again for one made after a failed
  // browser process).
  virtual void view_created(App& app, WindowRecord& record);
  // Whether the host's navigations are skipped.
  virtual bool navigation_held() const;
};

// A window of the backend and the web view in it.
struct WindowRecord {
  WindowRecord();
  ~WindowRecord();
  WindowRecord(const WindowRecord&) = delete;
  WindowRecord& operator=(const WindowRecord&) = delete;

  std::string label;
  WindowSettings settings;  // what the window was made from
  HWND hwnd = nullptr;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  std::shared_ptr<PageEnd> top;                  // the top document's end
  std::vector<std::shared_ptr<PageEnd>> frames;  // the frames' ends, while they live
  std::unique_ptr<OfflinePage> offline;
  bool https = false;  // the asset origin's scheme for this view
  bool devtools = false;
  bool closable = true, maximizable = true, minimizable = true;
  // Limits of the client area in logical pixels.
  std::optional<double> min_width, min_height, max_width, max_height;

  // menus.cpp
  HMENU menu = nullptr;  // the window's menu bar, owned
  HACCEL accelerators = nullptr;
  std::vector<std::pair<KeyChord, UINT>> chords;  // the menu bar's key combinations
  // The menu bar's items (ids from kFirstMenuCommand) and the last pop-up's.
  std::map<UINT, std::function<void()>> menu_actions;
};

class WebView2Backend final : public Backend {
 public:
  WebView2Backend(WebView2Options options, HWND message_window, std::unique_ptr<PageHooks> hooks);
  ~WebView2Backend() override;

  // A web view answers every request to http(s)://<name>.localhost itself (the resource
  // filter), so those forms are the shell's own.
  ServedOrigins served_origins() const override {
    return {.localhost_hosts = true, .custom_schemes = false};
  }
  std::expected<void, std::string> create_window(App& app, const WindowSettings& settings) override;
  std::expected<void, std::string> navigate(std::string_view webview_label,
                                            const url::Url& url) override;
  int run(App& app, std::function<std::optional<int>()> ready) override;
  void post(std::function<void()> task) override;
  void deliver(std::string_view webview_label, const json::Value& message) override;
  std::optional<WindowState> window_state(std::string_view window_label,
                                          WindowParts parts) override;
  void toggle_maximize(std::string_view window_label) override;
  void toggle_devtools(std::string_view webview_label) override;
  std::expected<void, std::string> set_window_menu(
      std::string_view window_label, const std::optional<std::vector<MenuEntry>>& menu) override;
  std::expected<void, std::string> popup_menu(std::string_view window_label,
                                              const std::vector<MenuEntry>& menu,
                                              std::optional<Position> at) override;

  // backend.cpp
  WindowRecord* find(std::string_view label);
  WindowRecord* find(HWND hwnd);
  // Runs the posted tasks in their order, each through run_posted_task, until none is left.
  void run_posted();
  // Runs the message loop until `done` holds or the loop is asked to end (then false; the
  // request to end stays queued and ending() holds from then on).
  bool pump_until(const std::function<bool()>& done);
  // Whether a turn of the loop inside the backend met the request to end it (a quit, or the last
  // window closed while a web view was being made).
  bool ending() const { return ending_; }

  // window.cpp
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT on_window_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void on_destroyed(HWND hwnd);

  // environment.cpp
  std::expected<ComPtr<ICoreWebView2Environment>, std::string> environment(App& app);
  std::expected<ComPtr<ICoreWebView2Controller>, std::string> create_controller(HWND hwnd);

  // web_view.cpp: sets up the record's new web view (settings, script, handlers), registers it
  // with the application and starts its first navigation, to `address` or else to the first
  // page of the record's settings.
  std::expected<void, std::string> set_up_view(App& app, WindowRecord& record,
                                               const std::optional<std::string>& address);

  // recovery.cpp: a failed browser process leaves the window's web view dead: a new environment,
  // controller and web view take its place, showing `address`.
  void remake_web_view(WindowRecord& record, const std::string& address);

  // resource_requests.cpp
  std::expected<void, std::string> serve_protocols(App& app, WindowRecord& record);

  // page_messages.cpp
  std::expected<void, std::string> connect_bridge(App& app, WindowRecord& record);

  // menus.cpp
  void run_menu_command(WindowRecord& record, UINT id);
  // Whether the key press is one of the window's accelerators (then run).
  bool run_accelerator(WindowRecord& record, const KeyPress& press);
  std::expected<void, std::string> connect_keys(WindowRecord& record);
  // Translates a queued key message through the accelerator table of the window it is for.
  bool translate_accelerator(MSG& message);

  const WebView2Options& options() const { return options_; }
  HBRUSH background_brush() const { return background_brush_; }
  App* app() const { return app_; }

 private:
  // Items get the command ids from next_command up to end_command (excluded).
  void fill_menu(HMENU menu, WindowRecord& record, const std::vector<MenuEntry>& items,
                 UINT& next_command, UINT end_command, std::vector<ACCEL>* accelerators,
                 std::vector<std::pair<KeyChord, UINT>>* chords);
  void run_predefined(WindowRecord& record, const std::string& item);

  WebView2Options options_;
  HWND message_window_;
  std::unique_ptr<PageHooks> hooks_;
  HBRUSH background_brush_ = nullptr;
  App* app_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;  // made with the first window
  std::map<std::string, std::unique_ptr<WindowRecord>, std::less<>> windows_;
  int exit_status_ = kExitOk;
  bool ending_ = false;      // see ending()
  bool popup_open_ = false;  // a pop-up menu is being shown (menus.cpp)

  // Whether tasks wait that no message will wake the loop for (its queue was full).
  bool posted_waiting();

  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
  bool wake_posted_ = false;  // a kRunPosted message is on its way
};

// make_webview2_backend with the hooks given.
std::expected<std::unique_ptr<Backend>, std::string> make_backend(WebView2Options options,
                                                                  std::unique_ptr<PageHooks> hooks);

// ---- helpers ----

// UTF-8 to UTF-16 for the system, ill-formed sequences as U+FFFD.
std::wstring wide(std::string_view text);
// UTF-16 from the system or the web view to UTF-8 (an unpaired surrogate kept, see
// utf16_to_wtf8).
std::string utf8(std::wstring_view text);
// Puts the window in full screen on its monitor, or back to its frame and place (window.cpp).
void toggle_fullscreen(HWND hwnd);
// Frees the frame and place kept while the window is in full screen (window.cpp); for a window
// that goes.
void forget_fullscreen(HWND hwnd);
// A failed HRESULT as the program writes operating-system errors: "{message} (0x8007000E)".
std::string hresult_text(HRESULT hr);

// Makes the web view fill the window's client area (window.cpp).
void fit_view(WindowRecord& record);

// offline_page.cpp: watches the view's navigations for the offline page; F5 / Ctrl+R reload.
void attach_offline_page(WebView2Backend& backend, WindowRecord& record);
// Ends the offline page of a web view that goes (its timer, its network subscription).
void detach_offline_page(WindowRecord& record);
// Loads the page again: the address the offline page stands for when it is shown.
void reload(WindowRecord& record);
// The address the offline page stands for; empty when it is not shown.
std::string offline_address(const WindowRecord& record);
// The offline page's retry timer (WM_TIMER of the window).
void retry_timer_fired(WindowRecord& record);

// recovery.cpp: a browser or renderer process of the view that ends or hangs (ProcessFailed):
// the page is loaded again, in a new web view when the browser process went.
void attach_recovery(WebView2Backend& backend, WindowRecord& record);

}  // namespace dovra::shell::win32
