// An application on the headless backend with the real built-in configuration, its configured
// windows already created, as after the event loop's first turn.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"

namespace dovra::shell::testing {

// The page the placeholder is served as (the asset origin in its http form).
inline constexpr std::string_view kPlaceholderUrl = "http://dovra-asset.localhost/index.html";
inline constexpr std::string_view kWebAppUrl = "https://dovra.app/";

// The application (`app`) and its backend (`backend`), with a page's call.
struct TestApp : HeadlessBackend::Started {
  App& operator*() const { return *app; }
  App* operator->() const { return app.get(); }

  std::optional<BridgeReply> call(std::string_view webview, std::string name,
                                  json::Value args = json::Value::object()) const {
    return backend->call(*app, webview, std::move(name), std::move(args));
  }
};

// A reply as a test compares it: "ok: <JSON>", "error: <text>" or "no answer".
inline std::string outcome(const std::optional<BridgeReply>& reply) {
  if (!reply) return "no answer";
  if (reply->ok) return "ok: " + reply->value.dump();
  return "error: " +
         (reply->value.is_string() ? reply->value.get<std::string>() : reply->value.dump());
}

// `adjust` may change the configuration before the application is built.
inline TestApp make_app(const std::function<void(AppContext&)>& adjust = {}) {
  auto context = config::assemble(config::embedded_assets());
  EXPECT_TRUE(context.has_value()) << context.error();
  if (adjust) adjust(*context);
  auto started = HeadlessBackend::start_app(std::move(*context));
  EXPECT_TRUE(started.has_value()) << started.error();
  TestApp out;
  if (started) static_cast<HeadlessBackend::Started&>(out) = std::move(*started);
  return out;
}

// Admits each of a service's `commands` ("plugin:{service}|{command}") from the window main.
inline void grant_to_main(AppContext& context, std::string_view service,
                          const std::vector<std::string>& commands) {
  for (const auto& command : commands) {
    context.permissions.access.allowed[fmt::format("plugin:{}|{}", service, command)] = {
        GrantEntry{{true, {}}, {"main"}, {}, std::nullopt}};
  }
}

// A service's command called from main, as outcome() shows the reply.
inline std::string call_command(const TestApp& app, std::string_view service,
                                std::string_view command, json::Value args) {
  return outcome(app.call("main", fmt::format("plugin:{}|{}", service, command), std::move(args)));
}

// The same for a call that must succeed: its result, or "failed" after a test failure.
inline json::Value ok_command(const TestApp& app, std::string_view service,
                              std::string_view command, const json::Value& args) {
  auto reply = app.call("main", fmt::format("plugin:{}|{}", service, command), args);
  EXPECT_TRUE(reply && reply->ok) << command << " " << args.dump() << " -> " << outcome(reply);
  return reply && reply->ok ? reply->value : json::Value("failed");
}

}  // namespace dovra::shell::testing
