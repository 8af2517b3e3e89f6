// The process entry of the test program (dovra-test): the Dovra desktop client with the hooks the
// end-to-end tests and the benchmarks drive, each set by an environment variable
// (src/lib/test_settings.hpp). Never shipped.
#include <cstdlib>
#include <string>

#include "platform/platform.hpp"
#include "shell/gtk/test_hooks.hpp"
#include "src/lib/gtk_options.hpp"
#include "src/lib/startup.hpp"
#include "src/lib/test_settings.hpp"

int main(int argc, char** argv) {
  dovra::platform::record_args(argc, argv);
  dovra::app::StartupOptions options;
  auto hooks = dovra::app::apply_test_settings(options);
  options.make_backend = [hooks = std::move(hooks)] {
    auto gtk = dovra::app::gtk_options();
    // The colour shown before a page paints, in place of the placeholder's: the start-up
    // benchmark tells the placeholder page's own first paint apart from it.
    if (const char* background = std::getenv("DOVRA_TEST_BACKGROUND")) gtk.background = background;
    return dovra::shell::make_gtk_test_backend(std::move(gtk), hooks);
  };
  return dovra::app::run_program(std::move(options));
}
