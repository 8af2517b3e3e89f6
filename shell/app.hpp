// The running application: configuration, windows and web views, services and the async runtime,
// with the page bridge and page events it owns. Services see it only as a ServiceHost.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/access.hpp"
#include "shell/backend.hpp"
#include "shell/bridge.hpp"
#include "shell/config_types.hpp"
#include "shell/events.hpp"
#include "shell/resources.hpp"
#include "shell/runtime.hpp"
#include "shell/service.hpp"
#include "shell/service_host.hpp"

namespace dovra::shell {

class App;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;

// The exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFatal = 101;

class App final : public ServiceHost {
 public:
  App(AppContext context, std::unique_ptr<Backend> backend, SetupHook setup,
      std::array<std::uint8_t, 16> bridge_key);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppContext& context() const override { return context_; }
  Backend& backend() { return *backend_; }
  Runtime& runtime() override { return runtime_; }
  ResourceTable& resources() override { return resources_; }
  Bridge& bridge() { return bridge_; }
  PageEvents& events() { return events_; }

  // Runs the event loop: at the first turn creates the configured windows and calls the setup
  // hook. Gives the exit status; fatal failures have written their message to stderr.
  int run();

  // ---- services ----
  // Looks up the settings block, lets the service set itself up and makes its commands
  // available; fails with "failed to initialize plugin `{}`: {}".
  std::expected<void, std::string> register_service(std::unique_ptr<Service> service);
  Service* find_service(std::string_view name) const;
  // The clean-up step before exit: every service's exit step, once, in registration order.
  void cleanup_before_exit() override;

  // ---- web views ----
  std::shared_ptr<WebView> find_webview(std::string_view label) const;
  std::vector<std::shared_ptr<WebView>> webviews() const;
  // The backend calls these as web views appear and go.
  std::shared_ptr<WebView> add_webview(std::string label, std::string window_label);
  void remove_webview(std::string_view label);
  // The web view's top document was replaced by a new one: the event listeners the old one
  // registered go with it (a later document's handler ids would meet them).
  void document_replaced(std::string_view webview_label);
  std::expected<void, std::string> navigate(std::string_view webview_label, std::string_view url);

  // ---- what services reach ----
  void emit(std::string_view event, const json::Value& payload) override {
    events_.emit(event, payload);
  }
  void send_channel(std::string_view webview_label, std::uint32_t channel,
                    json::Value message) override {
    bridge_.send_channel(webview_label, channel, std::move(message));
  }

 private:
  AppContext context_;
  std::unique_ptr<Backend> backend_;
  SetupHook setup_;
  ResourceTable resources_;

  mutable std::mutex services_mutex_;
  std::vector<std::unique_ptr<Service>> services_;
  std::atomic<bool> cleaned_up_{false};

  mutable std::mutex webviews_mutex_;
  std::vector<std::shared_ptr<WebView>> webviews_;

  PageEvents events_;
  Bridge bridge_;

  Runtime runtime_;  // last: its threads stop before the rest goes
};

// A service of the shell itself (windows, web views, events, menus): it reaches the whole
// application, which services outside the shell never do.
class ShellService : public Service {
 public:
  ShellService(std::string name, App& app) : Service(std::move(name)), app_(app) {}

 protected:
  App& app_;
};

// The application builder: the shell's defaults plus a setup hook.
class Builder {
 public:
  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  std::expected<std::unique_ptr<App>, std::string> build(AppContext context,
                                                         std::unique_ptr<Backend> backend);

 private:
  SetupHook setup_;
};

}  // namespace dovra::shell
