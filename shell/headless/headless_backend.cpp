/*
 * Keeps windows and web views as records in maps instead of on screen, and runs main-thread work
 * from a queue that some caller has to drain. One mutex guards the page map, the queue and the
 * menu, popup and navigation records. It is released before a task runs or the app and its bridge
 * are called, so that these can call back into the backend. The loop in run() drains the queue
 * until no page is left; without it, tasks run in pump() or while a helper waits for an answer.
 */
#include "shell/headless/headless_backend.hpp"

#include <algorithm>

namespace dovra::shell {

std::expected<void, std::string> HeadlessBackend::create_window(App& app,
                                                                const WindowSettings& settings) {
  // An armed failure is used up here: it is cleared before returning, so the following creation
  // succeeds. No page is recorded and the app gets no web view.
  if (fail_creation_) {
    auto message = std::move(*fail_creation_);
    fail_creation_.reset();
    return std::unexpected(message);
  }
  // The configured path is appended as it stands: "index.html" gives a URL ending in
  // ".localhost/index.html", and a leading slash would be doubled.
  const std::string url =
      std::string("http://") + std::string(kAssetProtocol) + ".localhost/" + settings.url;
  {
    std::lock_guard lock(mutex_);
    // The window's label doubles as its web view's label. Creating a label again replaces the
    // record, which also empties its delivered messages.
    pages_[settings.label] = Page{settings.label, url, settings, {}};
  }
  // Called after the record exists and without the lock, because the mutex is not recursive and
  // every page lookup takes it.
  app.add_webview(settings.label, settings.label);
  return {};
}

void HeadlessBackend::open_page(App& app, std::string label, std::string window_label,
                                std::string url) {
  {
    std::lock_guard lock(mutex_);
    WindowSettings settings;
    settings.label = window_label;
    settings.title = window_label;
    // The label is copied here because it is moved into add_webview below. Several web views may
    // name the same window; each then carries its own copy of the settings, defaults apart from
    // label and title.
    pages_[label] = Page{window_label, std::move(url), settings, {}};
  }
  app.add_webview(std::move(label), std::move(window_label));
}

std::expected<void, std::string> HeadlessBackend::navigate(std::string_view webview_label,
                                                           const url::Url& url) {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(webview_label);
  if (it == pages_.end()) return std::unexpected("webview not found");
  it->second.url = url.href();
  // Only navigations of a known web view are logged, so a refused one leaves no trace here.
  navigations_.push_back(url.href());
  return {};
}

// The callback runs synchronously on the calling thread. A value is an exit status that makes
// run() return at once; nullopt lets it go on to its loop.
std::optional<int> HeadlessBackend::start(App&, std::function<std::optional<int>()> ready) {
  return ready();
}

std::expected<HeadlessBackend::Started, std::string> HeadlessBackend::start_app(
    AppContext context) {
  auto backend = std::make_unique<HeadlessBackend>();
  Started out;
  // The raw pointer has to be taken before the next line moves the ownership away.
  out.backend = backend.get();
  auto built = Builder().build(std::move(context), std::move(backend));
  if (!built) return std::unexpected(built.error());
  out.app = std::move(*built);
  std::string failure;
  out.backend->start(*out.app, [&]() -> std::optional<int> {
    for (const auto& window : out.app->config().windows) {
      if (!window.create) continue;
      auto created = out.backend->create_window(*out.app, window);
      // The first error is kept, but later windows are still tried: if the second of three fails,
      // the third is created and the whole start then reports the second's error.
      if (!created && failure.empty()) failure = created.error();
    }
    return std::nullopt;
  });
  if (!failure.empty()) return std::unexpected(failure);
  return out;
}

int HeadlessBackend::run(App& app, std::function<std::optional<int>()> ready) {
  if (auto status = start(app, std::move(ready))) return *status;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Leaving the loop does not wait for the queue: tasks still posted when the last page goes
      // are not run here.
      if (quit_ || pages_.empty()) break;
    }
    // The wait is cut at 50 ms so that the page check above is repeated. Closing a window notifies
    // the condition, but the wait's predicate looks only at tasks and would keep sleeping.
    run_one(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  }
  app.cleanup_before_exit();
  return kExitOk;
}

void HeadlessBackend::close_window(App& app, std::string_view window_label) {
  // Labels are collected under the lock and reported to the app after it is released. A window
  // with views "a" and "b" yields both, in map order.
  std::vector<std::string> labels;
  {
    std::lock_guard lock(mutex_);
    for (auto it = pages_.begin(); it != pages_.end();) {
      if (it->second.window_label == window_label) {
        labels.push_back(it->first);
        // erase() returns the next element, so only the other branch may advance the iterator.
        it = pages_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& label : labels) app.remove_webview(label);
  wake_.notify_all();
}

void HeadlessBackend::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

bool HeadlessBackend::run_one(std::chrono::steady_clock::time_point deadline) {
  std::function<void()> task;
  {
    std::unique_lock lock(mutex_);
    // A deadline already past still tests the predicate once, which makes this a poll that does
    // not block. False means that no task was there in time.
    if (!wake_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  // Run without the lock, so a task may post further tasks or query pages.
  task();
  return true;
}

void HeadlessBackend::pump(std::chrono::milliseconds for_at_least) {
  const auto until = std::chrono::steady_clock::now() + for_at_least;
  for (;;) {
    // Empties the queue first, including tasks posted by the tasks run here; the deadline is
    // tested only once it is empty. With 0 ms that is all; with 20 ms the rest of the time is
    // spent waiting for a task, after which the queue is emptied again.
    while (run_one(std::chrono::steady_clock::now())) {
    }
    if (std::chrono::steady_clock::now() >= until) return;
    run_one(until);
  }
}

void HeadlessBackend::deliver(std::string_view webview_label, const json::Value& message) {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(webview_label);
  // A message for an unknown web view is dropped silently.
  if (it != pages_.end()) it->second.delivered.push_back(message);
}

std::optional<WindowState> HeadlessBackend::window_state(std::string_view window_label,
                                                         WindowParts) {
  std::lock_guard lock(mutex_);
  for (const auto& [label, page] : pages_) {
    // The first page of the window, in label order, answers for the whole window.
    if (page.window_label != window_label) continue;
    const auto& s = page.settings;
    WindowState state;
    state.title = s.title;
    state.inner_size = {static_cast<std::int64_t>(s.width), static_cast<std::int64_t>(s.height)};
    // There is no frame or menu bar to account for, so all three sizes are equal.
    state.outer_size = state.inner_size;
    state.webview_size = state.inner_size;
    state.resizable = s.resizable;
    state.maximizable = s.maximizable;
    state.minimizable = s.minimizable;
    state.closable = s.closable;
    state.decorated = s.decorations;
    state.visible = s.visible;
    state.focused = s.focus;
    state.maximized = s.maximized;
    state.fullscreen = s.fullscreen;
    state.always_on_top = s.always_on_top;
    Monitor monitor{"headless", {1920, 1080}, {0, 0}, 1.0};
    state.current_monitor = monitor;
    state.primary_monitor = monitor;
    state.monitors = {monitor};
    return state;
  }
  return std::nullopt;
}

void HeadlessBackend::toggle_maximize(std::string_view window_label) {
  std::lock_guard lock(mutex_);
  for (auto& [label, page] : pages_) {
    // Every page of the window is flipped, which keeps their copies of the settings in step
    // whichever one window_state() reads.
    if (page.window_label == window_label) page.settings.maximized = !page.settings.maximized;
  }
}

void HeadlessBackend::load(std::string_view webview_label, std::string url) {
  std::lock_guard lock(mutex_);
  // Unlike navigate(), this leaves the navigation log alone and ignores an unknown label.
  if (auto it = pages_.find(webview_label); it != pages_.end()) it->second.url = std::move(url);
}

std::expected<void, std::string> HeadlessBackend::set_window_menu(
    std::string_view window_label, const std::optional<std::vector<MenuEntry>>& menu) {
  std::lock_guard lock(mutex_);
  // There is no list of windows: one exists as long as some page names it.
  const bool known = std::ranges::any_of(
      pages_, [&](const auto& entry) { return entry.second.window_label == window_label; });
  if (!known) return std::unexpected("window not found");
  // Counted even when the removal below finds no menu to remove.
  ++window_menu_changes_;
  if (menu) {
    window_menus_.insert_or_assign(std::string(window_label), *menu);
  } else if (auto it = window_menus_.find(window_label); it != window_menus_.end()) {
    window_menus_.erase(it);
  }
  return {};
}

std::expected<void, std::string> HeadlessBackend::popup_menu(std::string_view window_label,
                                                             const std::vector<MenuEntry>& menu,
                                                             std::optional<Position> at) {
  std::lock_guard lock(mutex_);
  const bool known = std::ranges::any_of(
      pages_, [&](const auto& entry) { return entry.second.window_label == window_label; });
  if (!known) return std::unexpected("window not found");
  popups_.push_back(Popup{std::string(window_label), menu, at});
  return {};
}

std::optional<std::vector<MenuEntry>> HeadlessBackend::window_menu(
    std::string_view window_label) const {
  std::lock_guard lock(mutex_);
  auto it = window_menus_.find(window_label);
  if (it == window_menus_.end()) return std::nullopt;
  return it->second;
}

int HeadlessBackend::window_menu_changes() const {
  std::lock_guard lock(mutex_);
  return window_menu_changes_;
}

std::vector<HeadlessBackend::Popup> HeadlessBackend::popups() const {
  std::lock_guard lock(mutex_);
  return popups_;
}

std::optional<HeadlessBackend::Page> HeadlessBackend::page(std::string_view webview_label) const {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(webview_label);
  if (it == pages_.end()) return std::nullopt;
  // A copy, so messages delivered later do not show up in it; ask again to see them.
  return it->second;
}

std::vector<std::string> HeadlessBackend::navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}

std::optional<BridgeReply> HeadlessBackend::call(App& app, std::string_view webview_label,
                                                 std::string name, json::Value args,
                                                 std::optional<std::string> key,
                                                 std::chrono::milliseconds timeout) {
  // Read before sending, since the request carries the page's current URL. An unknown web view
  // gives an empty one.
  const auto url = page_url(webview_label);
  return wait_answer(
      [&](ReplyFn reply) {
        // Name and arguments are moved out, so this lambda can be run only once. Without a key
        // from the caller the bridge's own is used.
        app.bridge().handle_request(BridgeRequest{key.value_or(app.bridge().key()), std::move(name),
                                                  std::move(args), url, std::string(webview_label)},
                                    std::move(reply));
      },
      timeout);
}

std::optional<BridgeReply> HeadlessBackend::call_text(App& app, std::string_view webview_label,
                                                      std::string text,
                                                      std::chrono::milliseconds timeout) {
  const auto url = page_url(webview_label);
  return wait_answer(
      [&](ReplyFn reply) {
        app.bridge().handle_request_text(std::move(text), 0, url, std::string(webview_label),
                                         std::move(reply));
      },
      timeout);
}

std::string HeadlessBackend::page_url(std::string_view webview_label) const {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(webview_label);
  return it != pages_.end() ? it->second.url : std::string();
}

std::optional<BridgeReply> HeadlessBackend::wait_answer(const std::function<void(ReplyFn)>& send,
                                                        std::chrono::milliseconds timeout) {
  // Shared with the reply callback, which may outlive this call: an answer after the timeout then
  // writes to storage that still exists.
  auto answer = std::make_shared<std::optional<BridgeReply>>();
  send([answer](BridgeReply reply) { *answer = std::move(reply); });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!answer->has_value() && std::chrono::steady_clock::now() < deadline) {
    // Each turn runs at most one task and then looks for the answer again. An answer given during
    // send() skips the loop, even with a zero timeout.
    run_one(deadline);
  }
  return *answer;
}

}  // namespace dovra::shell
