#include "shell/app.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <iostream>

namespace dovra::shell {

void register_core_services(App& app);

App::App(AppContext context, std::unique_ptr<Backend> backend, SetupHook setup,
         std::array<std::uint8_t, 16> bridge_key)
    : context_(std::move(context)),
      backend_(std::move(backend)),
      setup_(std::move(setup)),
      access_(context_.permissions.access, protocols_, backend_->served_origins()),
      bridge_key_text_(encode_bridge_key(bridge_key)),
      bridge_script_(make_bridge_script(bridge_key_text_)) {
  register_core_services(*this);
}

App::~App() {
  runtime_.stop();
}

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
  if (auto ready = service->setup(*this, context_.config.plugin_settings(name)); !ready) {
    return std::unexpected(
        fmt::format("failed to initialize plugin `{}`: {}", name, ready.error()));
  }
  std::lock_guard lock(services_mutex_);
  services_.push_back(std::move(service));
  return {};
}

Service* App::find_service(std::string_view name) const {
  std::lock_guard lock(services_mutex_);
  for (const auto& service : services_) {
    if (service->name() == name) return service.get();
  }
  return nullptr;
}

void App::cleanup_before_exit() {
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
  {
    std::lock_guard lock(events_mutex_);
    std::erase_if(listeners_, [&](const Listener& l) { return l.webview_label == label; });
    std::erase_if(channel_queues_, [&](const auto& entry) { return entry.first.first == label; });
  }
  removed->resources().clear();
}

std::expected<void, std::string> App::navigate(std::string_view webview_label,
                                               std::string_view url) {
  auto parsed = url::Url::parse(url);
  if (!parsed) return std::unexpected(parsed.error());
  return backend_->navigate(webview_label, *parsed);
}

// ---- events and channels ----

std::uint32_t App::listen(std::string_view webview_label, std::string event,
                          std::uint32_t handler) {
  std::lock_guard lock(events_mutex_);
  const std::uint32_t id = next_listener_id_++;
  listeners_.push_back(Listener{id, std::move(event), std::string(webview_label), handler});
  return id;
}

void App::unlisten(std::string_view webview_label, std::string_view event, std::uint32_t event_id) {
  std::lock_guard lock(events_mutex_);
  std::erase_if(listeners_, [&](const Listener& l) {
    return l.id == event_id && l.event == event && l.webview_label == webview_label;
  });
}

void App::deliver_event(const std::vector<Listener>& listeners, std::string_view event,
                        const json::Value& payload) {
  for (const auto& listener : listeners) {
    json::Value message = {{"kind", "event"},
                           {"event", event},
                           {"id", listener.id},
                           {"handler", listener.handler},
                           {"payload", payload}};
    backend_->post([this, label = listener.webview_label, message = std::move(message)] {
      backend_->deliver(label, message);
    });
  }
}

void App::emit(std::string_view event, const json::Value& payload) {
  std::vector<Listener> targets;
  {
    std::lock_guard lock(events_mutex_);
    for (const auto& l : listeners_) {
      if (l.event == event) targets.push_back(l);
    }
  }
  deliver_event(targets, event, payload);
}

void App::emit_to(std::string_view target, std::string_view event, const json::Value& payload) {
  std::vector<Listener> targets;
  {
    std::lock_guard lock(events_mutex_);
    for (const auto& l : listeners_) {
      if (l.event != event) continue;
      auto webview = find_webview(l.webview_label);
      if (l.webview_label == target || (webview && webview->window_label() == target)) {
        targets.push_back(l);
      }
    }
  }
  deliver_event(targets, event, payload);
}

void App::send_channel(std::string_view webview_label, std::uint32_t channel, json::Value message) {
  bool first = false;
  {
    std::lock_guard lock(events_mutex_);
    auto& queue = channel_queues_[{std::string(webview_label), channel}];
    first = queue.empty();
    queue.push_back(std::move(message));
  }
  if (!first) return;  // the page has been told already and has not fetched yet
  json::Value notice = {{"kind", "channel"}, {"channel", channel}};
  backend_->post([this, label = std::string(webview_label), notice = std::move(notice)] {
    backend_->deliver(label, notice);
  });
}

json::Value App::fetch_channel(std::string_view webview_label, std::uint32_t channel) {
  std::lock_guard lock(events_mutex_);
  auto it = channel_queues_.find({std::string(webview_label), channel});
  json::Value list = json::Value::array();
  if (it == channel_queues_.end()) return list;
  for (auto& message : it->second) list.push_back(std::move(message));
  channel_queues_.erase(it);
  return list;
}

void Channel::send(json::Value message) const {
  if (app_ != nullptr) app_->send_channel(webview_label_, id_, std::move(message));
}

}  // namespace dovra::shell
