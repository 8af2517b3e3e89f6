// The process entry of the test program (dovra-test): the Dovra desktop client with the hooks the
// end-to-end tests and the benchmarks drive, each set by an environment variable. Never shipped.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "config/build_settings.hpp"
#include "config/config.hpp"
#include "platform/platform.hpp"
#include "shell/gtk/test_hooks.hpp"
#include "src/lib/gtk_options.hpp"
#include "src/lib/setup.hpp"
#include "src/lib/startup.hpp"

int main(int argc, char** argv) {
  dovra::platform::record_args(argc, argv);
  dovra::app::StartupOptions options;
  std::string origin(dovra::config::kWebAppOrigin);
  // The web application at another origin (a local server).
  if (const char* test_origin = std::getenv("DOVRA_TEST_WEB_APP_ORIGIN")) {
    origin = test_origin;
    options.setup = [origin](dovra::shell::App& app) { return dovra::app::setup_app(app, origin); };
  }
  options.make_backend = [origin] {
    auto gtk = dovra::app::gtk_options();
    // The colour shown before a page paints, in place of the placeholder's: the start-up
    // benchmark tells the placeholder page's own first paint apart from it.
    if (const char* background = std::getenv("DOVRA_TEST_BACKGROUND")) gtk.background = background;
    // A script to run in the first page, and navigation held on that page.
    dovra::shell::TestHooks hooks;
    if (const char* script = std::getenv("DOVRA_TEST_SCRIPT")) hooks.script = script;
    hooks.hold_navigation = std::getenv("DOVRA_TEST_HOLD_NAVIGATION") != nullptr;
    hooks.web_app_origin = origin;
    return dovra::shell::make_gtk_test_backend(std::move(gtk), std::move(hooks));
  };
  // Commands granted to local pages in `main` besides the built-in ones, named in a
  // comma-separated list, for tests of commands the built-in permission set keeps from pages.
  if (const char* grants = std::getenv("DOVRA_TEST_GRANT")) {
    options.assemble = [names = std::string(grants)](dovra::shell::AssetTable assets) {
      auto context = dovra::config::assemble(std::move(assets));
      dovra::shell::GrantEntry grant;  // a local grant
      grant.window_patterns = {"main"};
      for (std::size_t begin = 0; context && begin < names.size();) {
        const auto end = std::min(names.find(',', begin), names.size());
        context->permissions.access.allowed[names.substr(begin, end - begin)].assign(1, grant);
        begin = end + 1;
      }
      return context;
    };
  }
  return dovra::app::run_program(std::move(options));
}
