/*
 * Registers the services one after another, then moves the main web view off its placeholder. The
 * first failed registration is returned at once, so later services stay unregistered and no
 * navigation starts.
 */
#include "src/lib/setup.hpp"

#include <cstdio>
#include <cstdlib>

#include "config/build_settings.hpp"
#include "services/deep_link/deep_link.hpp"
#include "services/store/store.hpp"
#include "services/updater/updater.hpp"
#include "support/url/url.hpp"

namespace dovra::app {

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  // _Exit runs no exit handlers and need not flush streams, so the message is pushed out first.
  std::fflush(stderr);
  std::_Exit(shell::kExitFatal);
}

void navigate_main(shell::App& app, std::string_view origin) {
  auto url = url::Url::parse(origin);
  // The origin is parsed before the window is looked up, so a malformed one ends the process even
  // when there is no main.
  if (!url) fatal("called `Result::unwrap()` on an `Err` value: " + url.error());
  auto main = app.find_webview("main");
  if (!main) return;
  for (const auto& webview : app.webviews()) {
    // One web view in main's window with another label stops the navigation; web views in other
    // windows don't count.
    if (webview->window_label() == main->window_label() &&
        webview->label() != main->window_label()) {
      return;
    }
  }
  (void)app.backend().navigate(main->label(), *url);
}

std::expected<void, std::string> setup_app(shell::App& app) {
  return setup_app(app, config::kWebAppOrigin);
}

std::expected<void, std::string> setup_app(shell::App& app, std::string_view origin) {
  if (auto registered = app.register_service(std::make_unique<deep_link::DeepLinkService>());
      !registered) {
    return registered;
  }
  if (auto registered = app.register_service(std::make_unique<updater::UpdaterService>());
      !registered) {
    return registered;
  }
  if (auto registered = app.register_service(std::make_unique<store::StoreService>());
      !registered) {
    return registered;
  }
  navigate_main(app, origin);
  return {};
}

}  // namespace dovra::app
