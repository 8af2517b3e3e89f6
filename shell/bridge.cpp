#include "shell/bridge.hpp"

#include <fmt/format.h>
#include <iostream>

#include "platform/platform.hpp"
#include "shell/app.hpp"
#include "shell/bridge_limits.hpp"
#include "support/z85/z85.hpp"

namespace dovra::shell {

namespace {

constexpr std::string_view kScriptTemplate =
#include "shell/bridge_script.inc"
    ;

constexpr std::string_view kPluginPrefix = "plugin:";

// Compares in time that depends only on the lengths, not on where the texts differ.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

BridgeReply failure(std::string text) {
  return BridgeReply{false, json::Value(std::move(text))};
}

}  // namespace

Bridge::Bridge(App& app, const AccessTable& table, ServedOrigins served,
               const std::array<std::uint8_t, 16>& key)
    : app_(app),
      has_app_manifest_(table.has_app_manifest),
      access_(table, protocols_, served),
      key_text_(encode_bridge_key(key)),
      script_(make_bridge_script(key_text_)) {}

std::expected<std::array<std::uint8_t, 16>, std::string> draw_bridge_key() {
  std::array<std::uint8_t, 16> key{};
  if (auto drawn = platform::current().random_bytes(key); !drawn) {
    return std::unexpected(drawn.error().message);
  }
  return key;
}

std::string make_bridge_script(std::string_view key) {
  std::string script(kScriptTemplate);
  constexpr std::string_view kPlaceholder = "%BRIDGE_KEY%";
  script.replace(script.find(kPlaceholder), kPlaceholder.size(), key);
  return script;
}

std::string encode_bridge_key(const std::array<std::uint8_t, 16>& key) {
  return z85::encode(key);
}

// ---- reading a request text ----
//
// The bridge script writes every request as {"key":"<key>","cmd":<name>,"args":<value>}, in that
// order. The host reads the key from the front of the text without reading the rest, so a request
// with a wrong key costs nothing more; then the name, which is all the access decision needs; and
// the arguments last, only for a call that was admitted.

namespace {

constexpr std::string_view kSpace = " \t\r\n";

void skip_space(std::string_view& in) {
  const auto at = in.find_first_not_of(kSpace);
  in.remove_prefix(at == std::string_view::npos ? in.size() : at);
}

// Takes `token` (after white space) from the front of `in`.
bool take(std::string_view& in, std::string_view token) {
  skip_space(in);
  if (!in.starts_with(token)) return false;
  in.remove_prefix(token.size());
  return true;
}

// Takes `"name":` from the front of `in`; the name is written as it is, without escapes.
bool take_member(std::string_view& in, std::string_view name) {
  skip_space(in);
  if (in.size() < name.size() + 2 || in[0] != '"' || in.substr(1, name.size()) != name ||
      in[name.size() + 1] != '"') {
    return false;
  }
  in.remove_prefix(name.size() + 2);
  return take(in, ":");
}

// The key at the front of a request text, and the text after it. Key texts are Z85, which never
// needs a JSON escape: a key written with one is not the run's key.
struct KeyedText {
  std::string_view key;
  std::string_view rest;
};
std::optional<KeyedText> read_key(std::string_view text) {
  if (!take(text, "{") || !take_member(text, "key") || !take(text, "\"")) return std::nullopt;
  const auto end = text.find_first_of("\"\\");
  if (end == std::string_view::npos || text[end] != '"') return std::nullopt;
  return KeyedText{text.substr(0, end), text.substr(end + 1)};
}

// The name and the argument text that follow the key.
struct NamedText {
  std::string name;
  std::string_view args;  // empty when the request has no arguments
};
std::expected<NamedText, std::string> read_name(std::string_view rest) {
  if (!take(rest, ",") || !take_member(rest, "cmd")) {
    return std::unexpected("the command name must follow the key");
  }
  skip_space(rest);
  // The end of the name's string token: the first quote that no backslash escapes.
  std::size_t end = 1;
  while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
  if (!rest.starts_with('"') || end >= rest.size()) {
    return std::unexpected("the command name is not a string");
  }
  auto name = json::parse_strict(rest.substr(0, end + 1));
  if (!name) return std::unexpected("the command name: " + name.error());
  rest.remove_prefix(end + 1);

  std::string_view args;
  if (take(rest, ",")) {
    if (!take_member(rest, "args"))
      return std::unexpected("only the arguments may follow the name");
    const auto close = rest.find_last_not_of(kSpace);
    if (close == std::string_view::npos || rest[close] != '}') {
      return std::unexpected("the request does not end after the arguments");
    }
    args = rest.substr(0, close);
    if (args.find_first_not_of(kSpace) == std::string_view::npos) {
      return std::unexpected("the arguments are missing");
    }
  } else if (!take(rest, "}") || rest.find_first_not_of(kSpace) != std::string_view::npos) {
    return std::unexpected("the request does not end after the name");
  }
  return NamedText{name->get<std::string>(), args};
}

// The arguments: one JSON value nested at most as deep as the request allows (the request's own
// object being the first level). No arguments are an empty object.
std::expected<json::Value, std::string> read_args(std::string_view text) {
  if (text.empty()) return json::Value::object();
  return json::parse_strict(text, json::kMaxDepth - 1);
}

std::string unreadable(std::string_view reason) {
  return fmt::format("{}: {}", kUnreadableRequest, reason);
}

// Runs a handler or a reader; whatever it throws becomes the call's failure text.
template <class F>
CommandResult guarded(F&& run) {
  try {
    return std::forward<F>(run)();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("the command failed: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("the command failed"));
  }
}

BridgeReply to_reply(CommandResult result) {
  if (!result) return failure(std::move(result.error()));
  return BridgeReply{true, std::move(*result)};
}

}  // namespace

bool Bridge::key_matches(std::string_view key) const {
  if (same_key(key, key_text_)) return true;
  std::cerr << "dovra: dropped a page request that carried a wrong bridge key\n";
  return false;
}

void Bridge::handle_request(BridgeRequest request, ReplyFn reply) {
  if (!key_matches(request.key)) return;
  auto route = route_request(request.name, request.url, request.webview_label);
  if (!route.refusal.empty()) {
    reply(failure(std::move(route.refusal)));
    return;
  }
  run(std::move(route), std::move(request.name), std::move(request.args), std::move(reply));
}

void Bridge::handle_request_text(std::string buffer, std::size_t text_at, std::string url,
                                 std::string webview_label, ReplyFn reply) {
  const std::string_view text = std::string_view(buffer).substr(std::min(text_at, buffer.size()));
  auto keyed = read_key(text);
  if (!key_matches(keyed ? keyed->key : std::string_view())) return;
  if (text.size() > kMaxBridgeMessage) {
    reply(failure(kRequestTooLarge));
    return;
  }
  // Reads the rest and decides. `answer` runs on the thread that reads; `go` runs the admitted
  // call with its arguments.
  auto read = [this, url = std::move(url), label = std::move(webview_label)](std::string_view rest,
                                                                             auto answer, auto go) {
    auto named = read_name(rest);
    if (!named) return answer(failure(unreadable(named.error())));
    auto route = route_request(named->name, url, label);
    if (!route.refusal.empty()) return answer(failure(std::move(route.refusal)));
    auto args = guarded([&] { return read_args(named->args); });
    if (!args) return answer(failure(unreadable(args.error())));
    go(std::move(route), std::move(named->name), std::move(*args));
  };

  if (text.size() <= kMaxInlineRequest) {
    read(
        keyed->rest, [&](BridgeReply r) { reply(std::move(r)); },
        [&](Route route, std::string name, json::Value args) {
          run(std::move(route), std::move(name), std::move(args), std::move(reply));
        });
    return;
  }
  // A long request is read on the async runtime; its answer and its command's run still start on
  // the main thread. A refused request is never read past its name.
  const std::size_t offset = keyed->rest.data() - buffer.data();
  app_.runtime().spawn([this, read = std::move(read), buffer = std::move(buffer), offset,
                        reply = std::move(reply)]() mutable {
    auto on_main = [this](auto task) { app_.backend().post(std::move(task)); };
    read(
        std::string_view(buffer).substr(offset),
        [&](BridgeReply r) {
          on_main([reply = std::move(reply), r = std::move(r)]() mutable { reply(std::move(r)); });
        },
        [&](Route route, std::string name, json::Value args) {
          route.read_off_main = true;
          on_main([this, route = std::move(route), name = std::move(name), args = std::move(args),
                   reply = std::move(reply)]() mutable {
            run(std::move(route), std::move(name), std::move(args), std::move(reply));
          });
        });
  });
}

std::string_view Bridge::localhost_scheme(std::string_view window_label) const {
  for (const auto& window : app_.context().config.windows) {
    if (window.label == window_label) return window.use_https_scheme ? "https" : "http";
  }
  return "http";
}

Bridge::Route Bridge::route_request(const std::string& name, const std::string& url,
                                    const std::string& webview_label) const {
  auto webview = app_.find_webview(webview_label);
  const std::string window_label = webview ? webview->window_label() : webview_label;
  RequestOrigin origin{false, url};
  if (auto parsed = url::Url::parse(url)) {
    origin = access_.classify_origin(*parsed, localhost_scheme(window_label));
  }
  auto grants = access_.find_grants(name, window_label, webview_label, origin);

  const bool is_plugin = name.starts_with(kPluginPrefix);
  const bool is_fetch = name == kChannelFetchCommand;
  Route route;
  route.webview_label = webview_label;
  if ((is_plugin || has_app_manifest_) && !is_fetch && !grants) {
    route.refusal = fmt::format("Command {} not allowed by ACL", name);
    return route;
  }
  if (is_fetch) {
    route.fetch = true;
    return route;
  }
  if (!is_plugin) {
    route.refusal = fmt::format("Command {} not found", name);
    return route;
  }

  std::string_view rest = std::string_view(name).substr(kPluginPrefix.size());
  const auto bar = rest.find('|');
  const std::string_view service_name = rest.substr(0, bar);
  std::string_view command_name;
  if (bar != std::string_view::npos) {
    command_name = rest.substr(bar + 1);
    command_name = command_name.substr(0, command_name.find('|'));
  }
  Service* service = app_.find_service(service_name);
  route.command = service ? service->find_command(command_name) : nullptr;
  if (route.command == nullptr || !webview) {
    route.refusal = fmt::format("Command {} not found", command_name);
    return route;
  }
  route.command_name = command_name;
  route.webview = std::move(webview);
  if (grants) route.grants = std::move(*grants);
  return route;
}

void Bridge::run(Route route, std::string name, json::Value args, ReplyFn reply) {
  if (route.fetch) {
    auto it = args.is_object() ? args.find("channel") : args.end();
    // A non-negative integer, stored signed or unsigned.
    if (it == args.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 ||
        it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      reply(failure("invalid args `channel` for command `fetch`: expected a channel id"));
      return;
    }
    reply(BridgeReply{true, fetch_channel(route.webview_label, it->get<std::uint32_t>())});
    return;
  }
  const Service::Command& command = *route.command;
  Call call{&app_,           std::move(name),          std::move(route.command_name),
            std::move(args), std::move(route.webview), std::move(route.grants)};
  if (command.main_thread) {
    reply(to_reply(guarded([&] { return command.handler(call); })));
    // Arguments read off the main thread may be large enough that freeing them would hold up the
    // window too.
    if (route.read_off_main) app_.runtime().spawn([args = std::move(call.args)] {});
    return;
  }
  app_.runtime().spawn([this, call = std::move(call), handler = command.handler,
                        reply = std::move(reply)]() mutable {
    auto result = std::make_shared<BridgeReply>(to_reply(guarded([&] { return handler(call); })));
    app_.backend().post([reply = std::move(reply), result] { reply(std::move(*result)); });
  });
}

// ---- channels ----

void Bridge::send_channel(std::string_view webview_label, std::uint32_t channel,
                          json::Value message) {
  std::uint64_t notice_id = 0;
  {
    std::lock_guard lock(channels_mutex_);
    // A web view that is gone fetches nothing any more. The look-up is made under the queues'
    // lock: remove_webview drops the view before it forgets its queues, so a message either
    // finds the view (and its queue is forgotten with the others) or is dropped here.
    if (!app_.find_webview(webview_label)) return;
    auto& queue = channel_queues_[{std::string(webview_label), channel}];
    queue.messages.push_back(std::move(message));
    // The page is told when the queue starts, and again for a message that comes after a notice
    // reached it with no fetch since: that notice's fetch may have been lost (the web process
    // drops the calls of a document its frame has left), and the queue must not grow unseen.
    // Messages that come while a notice is on its way need none of their own.
    if (queue.messages.size() == 1 || queue.told) {
      queue.told = false;
      queue.notice = notice_id = ++notices_;
    }
  }
  if (notice_id == 0) return;
  json::Value notice = {{"kind", "channel"}, {"channel", channel}};
  Backend& backend = app_.backend();
  backend.post([this, &backend, label = std::string(webview_label), channel, notice_id,
                notice = std::move(notice)] {
    backend.deliver(label, notice);
    std::lock_guard lock(channels_mutex_);
    auto it = channel_queues_.find({label, channel});
    if (it != channel_queues_.end() && it->second.notice == notice_id) it->second.told = true;
  });
}

json::Value Bridge::fetch_channel(std::string_view webview_label, std::uint32_t channel) {
  std::lock_guard lock(channels_mutex_);
  auto it = channel_queues_.find({std::string(webview_label), channel});
  json::Value list = json::Value::array();
  if (it == channel_queues_.end()) return list;
  for (auto& message : it->second.messages) list.push_back(std::move(message));
  channel_queues_.erase(it);
  return list;
}

void Bridge::forget(std::string_view webview_label) {
  std::lock_guard lock(channels_mutex_);
  std::erase_if(channel_queues_,
                [&](const auto& entry) { return entry.first.first == webview_label; });
}

}  // namespace dovra::shell
