// The process entry of the Dovra desktop client.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "config/build_settings.hpp"
#include "config/config.hpp"
#include "platform/platform.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "src/lib/extension_dir.hpp"
#include "src/lib/setup.hpp"
#include "src/lib/startup.hpp"

int main(int argc, char** argv) {
  dovra::platform::record_args(argc, argv);
  dovra::app::StartupOptions options;
  std::string origin(dovra::config::kWebAppOrigin);
#ifdef DOVRA_TEST_BUILD
  // Test builds: the web application at another origin (a local server).
  if (const char* test_origin = std::getenv("DOVRA_TEST_WEB_APP_ORIGIN")) {
    origin = test_origin;
    options.setup = [origin](dovra::shell::App& app) { return dovra::app::setup_app(app, origin); };
  }
#endif
  options.make_backend = [origin] {
    dovra::shell::GtkOptions gtk;
    gtk.application_id = dovra::config::kApplicationId;
    gtk.background = dovra::config::kPlaceholderBackground;
    if (auto exe = dovra::platform::current().executable_path()) {
      gtk.extension_dir = dovra::app::find_extension_dir(*exe, dovra::config::kProgramDirFromPrefix,
                                                         dovra::config::kExtensionDirFromPrefix);
    }
#ifdef DOVRA_TEST_BUILD
    // Test builds: a script to run in the first page, and navigation held on that page.
    if (const char* script = std::getenv("DOVRA_TEST_SCRIPT")) gtk.test_script = script;
    gtk.hold_navigation = std::getenv("DOVRA_TEST_HOLD_NAVIGATION") != nullptr;
    // The colour shown before a page paints, in place of the placeholder's: the start-up
    // benchmark tells the placeholder page's own first paint apart from it.
    if (const char* background = std::getenv("DOVRA_TEST_BACKGROUND")) gtk.background = background;
    gtk.web_app_origin = origin;
#endif
    return dovra::shell::make_gtk_backend(std::move(gtk));
  };
#ifdef DOVRA_TEST_BUILD
  // Test builds: commands granted to local pages in `main` besides the built-in ones, named in a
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
#endif
  return dovra::app::run_program(std::move(options));
}
