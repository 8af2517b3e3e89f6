// The process entry of the Dovra desktop client.
#include <cstdlib>

#include "config/build_settings.hpp"
#include "platform/platform.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "src/lib/extension_dir.hpp"
#include "src/lib/startup.hpp"

int main(int argc, char** argv) {
  dovra::platform::record_args(argc, argv);
  dovra::app::StartupOptions options;
  options.make_backend = [] {
    dovra::shell::GtkOptions gtk;
    gtk.application_id = dovra::config::kApplicationId;
    if (auto exe = dovra::platform::current().executable_path()) {
      gtk.extension_dir = dovra::app::find_extension_dir(*exe, dovra::config::kProgramDirFromPrefix,
                                                         dovra::config::kExtensionDirFromPrefix);
    }
#ifdef DOVRA_TEST_BUILD
    // Test builds: a script to run in the first page, and navigation held on that page.
    if (const char* script = std::getenv("DOVRA_TEST_SCRIPT")) gtk.test_script = script;
    gtk.hold_navigation = std::getenv("DOVRA_TEST_HOLD_NAVIGATION") != nullptr;
    gtk.web_app_origin = dovra::config::kWebAppOrigin;
#endif
    return dovra::shell::make_gtk_backend(std::move(gtk));
  };
  return dovra::app::run_program(std::move(options));
}
