/*
 * Holds the running application together: it builds the App, runs it on the window backend's event
 * loop, and keeps the services and web views that page calls are routed to. Builder::build draws
 * the bridge key and constructs the App, whose constructor registers the core services; run then
 * creates the windows and calls the setup hook on the loop's first turn. Services and web views
 * each have their own mutex, and neither is held while a service's setup or exit step runs or
 * while events and channel queues are forgotten.
 */
#include "shell/app.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <iostream>

namespace dovra::shell {

void register_core_services(App& app);

// The initializers read context_ and backend_ after the parameters were moved from, so both
// members must stay declared before bridge_. The backend must not be null.
App::App(AppContext context, std::unique_ptr<Backend> backend, SetupHook setup,
         std::array<std::uint8_t, 16> bridge_key)
    : context_(std::move(context)),
      backend_(std::move(backend)),
      setup_(std::move(setup)),
      events_(*this),
      bridge_(*this, context_.permissions.access, backend_->served_origins(), bridge_key) {
  register_core_services(*this);
}

App::~App() {
  // Runtime tasks use the bridge and the backend through plain pointers, so they must end while
  // those members still exist.
  runtime_.stop();
}

// The hook is moved out on success, so a builder serves for one App; a failed build leaves it in
// place.
std::expected<std::unique_ptr<App>, std::string> Builder::build(AppContext context,
                                                                std::unique_ptr<Backend> backend) {
  if (!backend) return std::unexpected("no window backend");
  auto key = draw_bridge_key();
  if (!key) return std::unexpected("failed to draw the bridge key: " + key.error());
  return std::make_unique<App>(std::move(context), std::move(backend), std::move(setup_), *key);
}

int App::run() {
  return backend_->run(*this, [this]() -> std::optional<int> {
    for (const auto& window : context_.config.windows) {
      if (!window.create) continue;
      if (auto created = backend_->create_window(*this, window); !created) {
        std::cerr << "Failed to setup app: " << created.error() << '\n';
        return kExitFatal;
      }
    }
    if (setup_) {
      if (auto done = setup_(*this); !done) {
        std::cerr << "Failed to setup app: error encountered during setup hook: " << done.error()
                  << '\n';
        return kExitFatal;
      }
    }
    return std::nullopt;
  });
}

// ---- services ----

std::expected<void, std::string> App::register_service(std::unique_ptr<Service> service) {
  const std::string name = service->name();
  // Setup runs before the service is listed and without the lock: it may call find_service, and a
  // service that fails is destroyed without ever being found.
  if (auto ready = service->setup(*this, context_.config.plugin_settings(name)); !ready) {
    return std::unexpected(
        fmt::format("failed to initialize plugin `{}`: {}", name, ready.error()));
  }
  std::lock_guard lock(services_mutex_);
  services_.push_back(std::move(service));
  return {};
}

// The plain pointer outlives the lock because services are never taken off the list while the App
// lives. Of two services with one name, the first registered is found.
Service* App::find_service(std::string_view name) const {
  std::lock_guard lock(services_mutex_);
  for (const auto& service : services_) {
    if (service->name() == name) return service.get();
  }
  return nullptr;
}

void App::cleanup_before_exit() {
  // A second caller returns at once, even if the first is still running the exit steps.
  if (cleaned_up_.exchange(true)) return;
  std::vector<Service*> services;
  {
    std::lock_guard lock(services_mutex_);
    for (const auto& service : services_) services.push_back(service.get());
  }
  for (Service* service : services) service->on_exit(*this);
}

const Service::Command* Service::find_command(std::string_view command) const {
  auto it = commands_.find(command);
  return it == commands_.end() ? nullptr : &it->second;
}

void Service::add_command(std::string command, CommandHandler handler, bool main_thread) {
  commands_.insert_or_assign(std::move(command), Command{std::move(handler), main_thread});
}

// ---- web views ----

std::shared_ptr<WebView> App::find_webview(std::string_view label) const {
  std::lock_guard lock(webviews_mutex_);
  for (const auto& webview : webviews_) {
    if (webview->label() == label) return webview;
  }
  return nullptr;
}

std::vector<std::shared_ptr<WebView>> App::webviews() const {
  std::lock_guard lock(webviews_mutex_);
  return webviews_;
}

std::shared_ptr<WebView> App::add_webview(std::string label, std::string window_label) {
  auto webview = std::make_shared<WebView>(std::move(label), std::move(window_label));
  std::lock_guard lock(webviews_mutex_);
  webviews_.push_back(webview);
  return webview;
}

void App::remove_webview(std::string_view label) {
  std::shared_ptr<WebView> removed;
  {
    std::lock_guard lock(webviews_mutex_);
    auto it = std::ranges::find_if(webviews_, [&](const auto& w) { return w->label() == label; });
    if (it == webviews_.end()) return;
    removed = *it;
    webviews_.erase(it);
  }
  // The list's lock must be free here: send_channel looks up the view while holding the channel
  // lock that forget takes, so holding both in the other order could deadlock. `removed` also
  // keeps the label's text alive if it belongs to the view.
  events_.forget(label);
  bridge_.forget(label);
  removed->resources().clear();
}

void App::document_replaced(std::string_view webview_label) {
  events_.forget(webview_label);
}

std::expected<void, std::string> App::navigate(std::string_view webview_label,
                                               std::string_view url) {
  auto parsed = url::Url::parse(url);
  if (!parsed) return std::unexpected(parsed.error());
  return backend_->navigate(webview_label, *parsed);
}

void Channel::send(json::Value message) const {
  if (host_ != nullptr) host_->send_channel(webview_label_, id_, std::move(message));
}

}  // namespace dovra::shell
