/*
 * Stands in for a window backend where no web view can be made: requests that need a window fail
 * with a text or do nothing. Work still flows through a queue of posted tasks, which run drains
 * once on its own thread before it returns the exit status.
 */
#include "shell/win32/no_webview_backend.hpp"

#include <deque>
#include <mutex>

#include "shell/app.hpp"

namespace dovra::shell {

namespace {

constexpr const char* kNoWebView =
    "no web view runtime: this build of the program has no WebView2 binding";

class NoWebViewBackend final : public Backend {
 public:
  // A Windows web view serves the shell's pages as http(s)://<name>.localhost, answering every
  // request to those hosts itself.
  ServedOrigins served_origins() const override {
    return {.localhost_hosts = true, .custom_schemes = false};
  }
  std::expected<void, std::string> create_window(App&, const WindowSettings&) override {
    return std::unexpected(kNoWebView);
  }
  std::expected<void, std::string> navigate(std::string_view, const url::Url&) override {
    return std::unexpected("webview not found");
  }
  // There is never a window to wait for: the loop ends with the first turn, after the tasks
  // posted so far have run.
  int run(App& app, std::function<std::optional<int>()> ready) override {
    // Asked before the queue is drained, so tasks that ready itself posts still run in this turn.
    const std::optional<int> status = ready();
    run_posted();
    // A status from ready is returned as it is, without cleanup_before_exit; only the path without
    // one calls it.
    if (status) return *status;
    app.cleanup_before_exit();
    return kExitOk;
  }
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  void deliver(std::string_view, const json::Value&) override {}
  std::optional<WindowState> window_state(std::string_view, WindowParts) override {
    return std::nullopt;
  }
  void toggle_maximize(std::string_view) override {}
  void toggle_devtools(std::string_view) override {}
  std::expected<void, std::string> set_window_menu(
      std::string_view, const std::optional<std::vector<MenuEntry>>&) override {
    return std::unexpected("window not found");
  }
  std::expected<void, std::string> popup_menu(std::string_view, const std::vector<MenuEntry>&,
                                              std::optional<Position>) override {
    return std::unexpected("window not found");
  }

 private:
  // Takes tasks in posting order until the queue is empty, including those posted by a running
  // task: if A posts C while B waits, the order is A, B, C.
  void run_posted() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        task = std::move(posted_.front());
        posted_.pop_front();
      }
      // Runs with the mutex released, since a task may call post, which locks the same
      // non-recursive mutex.
      task();
    }
  }

  // Guards posted_, so post may be called from other threads.
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace

std::unique_ptr<Backend> make_no_webview_backend() {
  return std::make_unique<NoWebViewBackend>();
}

}  // namespace dovra::shell
