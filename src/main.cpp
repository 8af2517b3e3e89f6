// The process entry of the Dovra desktop client.
#include <utility>

#include "platform/platform.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "src/lib/gtk_options.hpp"
#include "src/lib/startup.hpp"

// Records the arguments first, then hands run_program a factory instead of a backend, so the GTK
// options are worked out only when the factory is called.
int main(int argc, char** argv) {
  dovra::platform::record_args(argc, argv);
  dovra::app::StartupOptions options;
  options.make_backend = [] { return dovra::shell::make_gtk_backend(dovra::app::gtk_options()); };
  return dovra::app::run_program(std::move(options));
}
