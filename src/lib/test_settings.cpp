// The test programs' settings (test_settings.hpp).
#include "src/lib/test_settings.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "config/build_settings.hpp"
#include "config/config.hpp"
#include "platform/platform.hpp"
#include "src/lib/setup.hpp"
#include "support/json/json.hpp"

namespace dovra::app {

// Without the origin and grant variables, options keeps the setup and assemble it came with;
// make_backend is not touched here, so the caller fills it in.
shell::TestHooks apply_test_settings(StartupOptions& options) {
  auto& platform = platform::current();
  shell::TestHooks hooks;
  hooks.web_app_origin = std::string(config::kWebAppOrigin);
  if (auto origin = platform.get_env("DOVRA_TEST_WEB_APP_ORIGIN")) {
    hooks.web_app_origin = *origin;
    // The lambda owns a copy of the origin, since it runs after this function's locals are gone.
    options.setup = [origin = *origin](shell::App& app) { return setup_app(app, origin); };
  }
  hooks.script = platform.get_env("DOVRA_TEST_SCRIPT");
  hooks.hold_navigation = platform.get_env("DOVRA_TEST_HOLD_NAVIGATION").has_value();
  auto grants = platform.get_env("DOVRA_TEST_GRANT");
  // A grant variable that is set but empty still replaces assemble; the loop below then adds
  // nothing.
  if (grants || hooks.web_app_origin != config::kWebAppOrigin) {
    options.assemble = [names = grants.value_or(""),
                        origin = hooks.web_app_origin](shell::AssetTable assets) {
      auto context = config::assemble(std::move(assets));
      if (!context) return context;
      shell::GrantEntry grant;  // a local grant
      grant.window_patterns = {"main"};
      // For "a,b" the first pass takes [0,1), the second starts at 2 and, finding no comma, ends
      // at size 3; begin becomes 4 and the loop stops.
      for (std::size_t begin = 0; begin < names.size();) {
        const auto end = std::min(names.find(',', begin), names.size());
        // Replaces whatever grants the command had, so a repeated name still leaves one.
        context->permissions.access.allowed[names.substr(begin, end - begin)].assign(1, grant);
        begin = end + 1;
      }
      // The update server lives with the web application: another origin moves it too (a local
      // server speaks plain HTTP).
      if (origin != config::kWebAppOrigin) {
        auto& updater = context->config.plugins["updater"];
        updater["endpoints"] = json::Value::array({origin + std::string(config::kUpdatePath)});
        updater["dangerousInsecureTransportProtocol"] = !origin.starts_with("https:");
      }
      return context;
    };
  }
  return hooks;
}

}  // namespace dovra::app
