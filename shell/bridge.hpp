// The page bridge: the run's key, the access decision on the calling document's origin, dispatch
// of admitted calls to services, the request limits, the boundary that turns whatever a command
// throws into its failure, and the channel queues that pages fetch from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/access.hpp"
#include "shell/service.hpp"
#include "support/json/json.hpp"

namespace dovra::shell {

class App;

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

class Bridge {
 public:
  Bridge(App& app, const AccessTable& table, ServedOrigins served,
         const std::array<std::uint8_t, 16>& key);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const std::string& key() const { return key_text_; }
  // The script every page gets at document start.
  const std::string& script() const { return script_; }
  const AccessAuthority& access() const { return access_; }
  CustomProtocols& protocols() { return protocols_; }

  // Handles one page request; the reply runs on the main thread, or never for a wrong key.
  void handle_request(BridgeRequest request, ReplyFn reply);
  // The same for a request as the page's bridge script wrote it (kMaxBridgeMessage bytes at
  // most), from the page at `url` in the web view: the key is checked before anything else is
  // read, and a text that cannot be read fails the call. The text is `buffer` from `text_at` on,
  // so that a buffer it arrived in can be handed on whole. Main thread.
  void handle_request_text(std::string buffer, std::size_t text_at, std::string url,
                           std::string webview_label, ReplyFn reply);

  // Queues a message for a page's channel and tells the page that it has messages: when the
  // queue starts, and again for a message that comes after a notice reached the page with no
  // fetch since. A message for a web view that is gone is dropped. Any thread.
  void send_channel(std::string_view webview_label, std::uint32_t channel, json::Value message);
  // Takes the messages queued on the channel, oldest first.
  json::Value fetch_channel(std::string_view webview_label, std::uint32_t channel);
  // Drops the queues of a web view that is gone.
  void forget(std::string_view webview_label);

 private:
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
  // The scheme on which the window's web views are served the shell's <name>.localhost pages;
  // any thread (the configuration does not change).
  std::string_view localhost_scheme(std::string_view window_label) const;
  // Any thread.
  Route route_request(const std::string& name, const std::string& url,
                      const std::string& webview_label) const;
  // Runs an admitted call; main thread.
  void run(Route route, std::string name, json::Value args, ReplyFn reply);

  App& app_;
  const bool has_app_manifest_;  // every command, not only plugin commands, needs a grant
  CustomProtocols protocols_;
  AccessAuthority access_;
  std::string key_text_;
  std::string script_;

  struct ChannelQueue {
    std::vector<json::Value> messages;
    std::uint64_t notice = 0;  // the last notice sent for this queue
    bool told = false;         // that notice reached the page, and no fetch came since
  };
  std::mutex channels_mutex_;  // taken before the application's web view list, never after
  std::map<std::pair<std::string, std::uint32_t>, ChannelQueue> channel_queues_;
  std::uint64_t notices_ = 0;  // numbers the notices
};

// Draws the run's bridge key from the system's random source.
std::expected<std::array<std::uint8_t, 16>, std::string> draw_bridge_key();
// The key as pages carry it: 20 characters of Z85.
std::string encode_bridge_key(const std::array<std::uint8_t, 16>& key);
// The bridge script with the key written into it.
std::string make_bridge_script(std::string_view key);

}  // namespace dovra::shell
