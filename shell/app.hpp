// The running application: configuration, services, web views, the bridge, events and the
// clean-up step before exit.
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
#include "shell/config_types.hpp"
#include "shell/resources.hpp"
#include "shell/runtime.hpp"
#include "shell/service.hpp"

namespace dovra::shell {

class App;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;

// The bridge's own command by which a page pulls the messages queued on a channel.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

// One request from a page, as the backend receives it.
struct BridgeRequest {
  std::string key;   // the bridge key the page sent
  std::string name;  // the command name
  json::Value args;  // the JSON argument object
  std::string url;   // the URL of the frame that sent it
  std::string webview_label;
};

// The answer to a page: the command's JSON result, or its failure text.
struct BridgeReply {
  bool ok = true;
  json::Value value;
};
// Called at most once, on the main thread.
using ReplyFn = std::function<void(BridgeReply)>;

// The exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFatal = 101;

class App {
 public:
  App(AppContext context, std::unique_ptr<Backend> backend, SetupHook setup,
      std::array<std::uint8_t, 16> bridge_key);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppContext& context() const { return context_; }
  const BuiltInConfig& config() const { return context_.config; }
  const PackageRecord& package() const { return context_.package; }
  Backend& backend() { return *backend_; }
  Runtime& runtime() { return runtime_; }
  ResourceTable& resources() { return resources_; }
  const AccessAuthority& access() const { return access_; }
  CustomProtocols& protocols() { return protocols_; }

  // Runs the event loop: at the first turn creates the configured windows and calls the setup
  // hook. Gives the exit status; fatal failures have written their message to stderr.
  int run();

  // ---- services ----
  // Looks up the settings block, lets the service set itself up and makes its commands
  // available; fails with "failed to initialize plugin `{}`: {}".
  std::expected<void, std::string> register_service(std::unique_ptr<Service> service);
  Service* find_service(std::string_view name) const;
  // The clean-up step before exit: every service's exit step, once, in registration order.
  void cleanup_before_exit();

  // ---- web views ----
  std::shared_ptr<WebView> find_webview(std::string_view label) const;
  std::vector<std::shared_ptr<WebView>> webviews() const;
  // The backend calls these as web views appear and go.
  std::shared_ptr<WebView> add_webview(std::string label, std::string window_label);
  void remove_webview(std::string_view label);
  std::expected<void, std::string> navigate(std::string_view webview_label, std::string_view url);

  // ---- the bridge ----
  const std::string& bridge_key() const { return bridge_key_text_; }
  // The script every page gets at document start.
  const std::string& bridge_script() const { return bridge_script_; }
  // Handles one page request; the reply runs on the main thread, or never for a wrong key.
  void handle_request(BridgeRequest request, ReplyFn reply);
  // The same for a request as the page's bridge script wrote it (kMaxBridgeMessage bytes at
  // most), from the page at `url` in the web view: the key is checked before anything else is
  // read, and a text that cannot be read fails the call. The text is `buffer` from `text_at` on,
  // so that a buffer it arrived in can be handed on whole. Main thread.
  void handle_request_text(std::string buffer, std::size_t text_at, std::string url,
                           std::string webview_label, ReplyFn reply);

  // ---- events ----
  // Sends the event to every listener in every web view.
  void emit(std::string_view event, const json::Value& payload);
  // Sends the event to the listeners in web views whose label or window label is `target`.
  void emit_to(std::string_view target, std::string_view event, const json::Value& payload);
  std::uint32_t listen(std::string_view webview_label, std::string event, std::uint32_t handler);
  void unlisten(std::string_view webview_label, std::string_view event, std::uint32_t event_id);
  void send_channel(std::string_view webview_label, std::uint32_t channel, json::Value message);
  json::Value fetch_channel(std::string_view webview_label, std::uint32_t channel);

 private:
  struct Listener {
    std::uint32_t id;
    std::string event;
    std::string webview_label;
    std::uint32_t handler;
  };
  // What the access decision made of a command name: a refusal text, the channel fetch, or a
  // command of a service with the grants that admit it.
  struct Route {
    std::string refusal;
    bool fetch = false;
    std::string webview_label;
    const Service::Command* command = nullptr;
    std::string command_name;
    std::shared_ptr<WebView> webview;
    std::vector<GrantEntry> grants;
    bool read_off_main = false;  // the request was long enough to be read on the runtime
  };
  // Says the line for a wrong key; any thread.
  bool key_matches(std::string_view key) const;
  // Any thread.
  Route route_request(const std::string& name, const std::string& url,
                      const std::string& webview_label) const;
  // Runs an admitted call; main thread.
  void run(Route route, std::string name, json::Value args, ReplyFn reply);
  void deliver_event(const std::vector<Listener>& listeners, std::string_view event,
                     const json::Value& payload);

  AppContext context_;
  std::unique_ptr<Backend> backend_;
  SetupHook setup_;
  CustomProtocols protocols_;
  AccessAuthority access_;
  std::string bridge_key_text_;
  std::string bridge_script_;
  ResourceTable resources_;

  mutable std::mutex services_mutex_;
  std::vector<std::unique_ptr<Service>> services_;
  std::atomic<bool> cleaned_up_{false};

  mutable std::mutex webviews_mutex_;
  std::vector<std::shared_ptr<WebView>> webviews_;

  std::mutex events_mutex_;
  std::vector<Listener> listeners_;
  std::uint32_t next_listener_id_ = 1;
  std::map<std::pair<std::string, std::uint32_t>, std::vector<json::Value>> channel_queues_;

  Runtime runtime_;  // last: its threads stop before the rest goes
};

// Draws the run's bridge key from the system's random source.
std::expected<std::array<std::uint8_t, 16>, std::string> draw_bridge_key();
// The key as pages carry it: 20 characters of Z85.
std::string encode_bridge_key(const std::array<std::uint8_t, 16>& key);
// The bridge script with the key written into it.
std::string make_bridge_script(std::string_view key);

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
