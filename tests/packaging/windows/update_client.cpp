// The installed program's update path, for the release tests under wine: dovra.exe cannot open
// its window there (no web view runtime), so this program stands in for it in the installation
// folder. It is the program as built (configuration, version, installer kind marker, the real
// platform layer) on the headless window shell, with the update service registered and its
// commands granted to the page in `main`, as a page of the program would call them: "check",
// then "download_and_install". The update server's endpoint template and the public key come
// from DOVRA_UPDATE_ENDPOINT and DOVRA_UPDATE_PUBKEY.
//
// A launched installer ends the process with status 0 inside "download_and_install". Otherwise
// it prints the answers and ends with 3 (a command failed) or 4 (no update or set-up failure).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "platform/platform.hpp"
#include "services/updater/updater.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"

namespace {

using dovra::json::Value;

int fail(const std::string& message, int status) {
  std::fprintf(stderr, "update client: %s\n", message.c_str());
  return status;
}

std::string text(const std::optional<dovra::shell::BridgeReply>& reply) {
  if (!reply) return "no answer";
  return (reply->ok ? "ok: " : "error: ") + reply->value.dump();
}

}  // namespace

int main() {
  auto& os = dovra::platform::current();
  const auto endpoint = os.get_env("DOVRA_UPDATE_ENDPOINT");
  const auto pubkey = os.get_env("DOVRA_UPDATE_PUBKEY");
  if (!endpoint || !pubkey)
    return fail("DOVRA_UPDATE_ENDPOINT and DOVRA_UPDATE_PUBKEY are needed", 4);

  auto context = dovra::config::assemble(dovra::config::embedded_assets());
  if (!context) return fail(context.error(), 4);
  context->config.plugins["updater"] = Value{{"endpoints", Value::array({*endpoint})},
                                             {"pubkey", *pubkey},
                                             {"dangerousInsecureTransportProtocol", true}};
  for (const char* command : {"check", "download_and_install"}) {
    context->permissions.access.allowed[std::string("plugin:updater|") + command] = {
        dovra::shell::GrantEntry{{true, {}}, {"main"}, {}, std::nullopt}};
  }
  auto owned = std::make_unique<dovra::shell::HeadlessBackend>();
  auto* backend = owned.get();
  auto built = dovra::shell::Builder().build(std::move(*context), std::move(owned));
  if (!built) return fail(built.error(), 4);
  auto& app = **built;
  auto started = backend->start(app, [&]() -> std::optional<int> {
    for (const auto& window : app.config().windows) {
      if (window.create) (void)backend->create_window(app, window);
    }
    return std::nullopt;
  });
  if (started) return fail("the window shell did not start", 4);
  auto registered = app.register_service(std::make_unique<dovra::updater::UpdaterService>());
  if (!registered) return fail(registered.error(), 4);

  const auto checked = backend->call(app, "main", "plugin:updater|check", Value::object());
  std::printf("check: %s\n", text(checked).c_str());
  if (!checked || !checked->ok) return 3;
  if (!checked->value.is_object()) return 4;
  const auto rid = checked->value["rid"];
  const auto installed = backend->call(app, "main", "plugin:updater|download_and_install",
                                       Value{{"rid", rid}, {"onEvent", "__CHANNEL__:1"}},
                                       std::nullopt, std::chrono::minutes(2));
  // Only a failure comes back.
  std::printf("download_and_install: %s\n", text(installed).c_str());
  std::fflush(stdout);
  return 3;
}
