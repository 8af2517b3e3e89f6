// The page bridge: key check, access decision and dispatch of one page request.
#include <fmt/format.h>
#include <iostream>

#include "platform/platform.hpp"
#include "shell/app.hpp"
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

void App::handle_request(BridgeRequest request, ReplyFn reply) {
  if (!same_key(request.key, bridge_key_text_)) {
    std::cerr << "dovra: dropped a page request that carried a wrong bridge key\n";
    return;
  }

  auto webview = find_webview(request.webview_label);
  const std::string window_label = webview ? webview->window_label() : request.webview_label;
  RequestOrigin origin{false, request.url};
  if (auto parsed = url::Url::parse(request.url)) origin = access_.classify_origin(*parsed);
  auto grants = access_.find_grants(request.name, window_label, request.webview_label, origin);

  const bool is_plugin = request.name.starts_with(kPluginPrefix);
  const bool is_fetch = request.name == kChannelFetchCommand;
  if ((is_plugin || context_.permissions.access.has_app_manifest) && !is_fetch && !grants) {
    reply(failure(fmt::format("Command {} not allowed by ACL", request.name)));
    return;
  }

  if (is_fetch) {
    const auto& args = request.args;
    auto it = args.is_object() ? args.find("channel") : args.end();
    // A non-negative integer, stored signed or unsigned.
    if (it == args.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 ||
        it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      reply(failure("invalid args `channel` for command `fetch`: expected a channel id"));
      return;
    }
    reply(BridgeReply{true, fetch_channel(request.webview_label, it->get<std::uint32_t>())});
    return;
  }

  if (!is_plugin) {
    reply(failure(fmt::format("Command {} not found", request.name)));
    return;
  }

  std::string_view rest = std::string_view(request.name).substr(kPluginPrefix.size());
  const auto bar = rest.find('|');
  const std::string_view service_name = rest.substr(0, bar);
  std::string_view command_name;
  if (bar != std::string_view::npos) {
    command_name = rest.substr(bar + 1);
    command_name = command_name.substr(0, command_name.find('|'));
  }
  Service* service = find_service(service_name);
  const Service::Command* command = service ? service->find_command(command_name) : nullptr;
  if (command == nullptr || !webview) {
    reply(failure(fmt::format("Command {} not found", command_name)));
    return;
  }

  Call call{this,
            std::move(request.name),
            std::string(command_name),
            std::move(request.args),
            std::move(webview),
            grants ? std::move(*grants) : std::vector<GrantEntry>{}};
  dispatch(std::move(call), *command, std::move(reply));
}

void App::dispatch(Call call, const Service::Command& command, ReplyFn reply) {
  auto to_reply = [](CommandResult result) {
    if (!result) return failure(std::move(result.error()));
    return BridgeReply{true, std::move(*result)};
  };
  if (command.main_thread) {
    reply(to_reply(command.handler(call)));
    return;
  }
  runtime_.spawn([this, call = std::move(call), handler = command.handler, reply = std::move(reply),
                  to_reply]() mutable {
    auto result = std::make_shared<BridgeReply>(to_reply(handler(call)));
    backend_->post([reply = std::move(reply), result] { reply(std::move(*result)); });
  });
}

}  // namespace dovra::shell
