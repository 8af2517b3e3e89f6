// A backend without a window system: each web view is a record of the page it shows and of
// what the host delivered to it. Tests drive pages through it and the real bridge.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace dovra::shell {

class HeadlessBackend final : public Backend {
 public:
  struct Page {
    std::string window_label;
    std::string url;
    WindowSettings settings;
    std::vector<json::Value> delivered;  // events and channel notices, in order
  };
  struct Popup {
    std::string window_label;
    std::vector<MenuEntry> menu;
    std::optional<Position> at;
  };

  // Serves both forms of the shell's origins unless told otherwise.
  explicit HeadlessBackend(ServedOrigins served = {.localhost_hosts = true, .custom_schemes = true})
      : served_(served) {}

  ServedOrigins served_origins() const override { return served_; }
  std::expected<void, std::string> create_window(App& app, const WindowSettings& settings) override;
  std::expected<void, std::string> navigate(std::string_view webview_label,
                                            const url::Url& url) override;
  int run(App& app, std::function<std::optional<int>()> ready) override;
  void post(std::function<void()> task) override;
  void deliver(std::string_view webview_label, const json::Value& message) override;
  std::optional<WindowState> window_state(std::string_view window_label,
                                          WindowParts parts) override;
  void toggle_maximize(std::string_view window_label) override;
  void toggle_devtools(std::string_view) override {}
  std::expected<void, std::string> set_window_menu(
      std::string_view window_label, const std::optional<std::vector<MenuEntry>>& menu) override;
  std::expected<void, std::string> popup_menu(std::string_view window_label,
                                              const std::vector<MenuEntry>& menu,
                                              std::optional<Position> at) override;

  // ---- for tests ----
  // Fails the next window creation with this text.
  void fail_window_creation(std::string message) { fail_creation_ = std::move(message); }
  // Runs the loop's first turn only (window creation and the setup hook), without looping.
  std::optional<int> start(App& app, std::function<std::optional<int>()> ready);
  // An application built from `context` on a new headless backend, its configured windows
  // created, as after the event loop's first turn.
  struct Started {
    std::unique_ptr<App> app;
    HeadlessBackend* backend = nullptr;
  };
  static std::expected<Started, std::string> start_app(AppContext context);
  // Opens another window with one web view showing `url`.
  void open_page(App& app, std::string label, std::string window_label, std::string url);
  // The page now shows another URL (as a navigation inside the page would).
  void load(std::string_view webview_label, std::string url);
  std::optional<Page> page(std::string_view webview_label) const;
  std::vector<std::string> navigations() const;
  // The menu bar last set on the window (nothing when none or when it was removed).
  std::optional<std::vector<MenuEntry>> window_menu(std::string_view window_label) const;
  // How many times a window menu was set or removed, over all windows.
  int window_menu_changes() const;
  std::vector<Popup> popups() const;
  // Sends a request as the page of the web view and waits for the answer; nothing when none
  // came within the timeout (a wrong key gets none).
  std::optional<BridgeReply> call(App& app, std::string_view webview_label, std::string name,
                                  json::Value args, std::optional<std::string> key = std::nullopt,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a request text as the page's bridge script would write it (its key included).
  std::optional<BridgeReply> call_text(
      App& app, std::string_view webview_label, std::string text,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Runs posted main-thread tasks until none is left or the deadline passes.
  void pump(std::chrono::milliseconds for_at_least = std::chrono::milliseconds(0));
  void close_window(App& app, std::string_view window_label);

 private:
  bool run_one(std::chrono::steady_clock::time_point deadline);

  std::string page_url(std::string_view webview_label) const;
  // Waits for the answer of a request handed to `send`, running main-thread tasks meanwhile.
  std::optional<BridgeReply> wait_answer(const std::function<void(ReplyFn)>& send,
                                         std::chrono::milliseconds timeout);

  const ServedOrigins served_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::string, Page, std::less<>> pages_;
  std::vector<std::string> navigations_;
  std::map<std::string, std::vector<MenuEntry>, std::less<>> window_menus_;
  int window_menu_changes_ = 0;
  std::vector<Popup> popups_;
  std::optional<std::string> fail_creation_;
  bool quit_ = false;
};

}  // namespace dovra::shell
