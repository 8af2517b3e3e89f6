/*
 * Fills the GTK backend options from build constants and the running executable's path. Without
 * that path, extension_dir keeps its default and the other options are still set.
 */
#include "src/lib/gtk_options.hpp"

#include "config/build_settings.hpp"
#include "config/config.hpp"
#include "platform/platform.hpp"
#include "src/lib/extension_dir.hpp"

namespace dovra::app {

shell::GtkOptions gtk_options() {
  shell::GtkOptions gtk;
  gtk.application_id = config::kApplicationId;
  gtk.background = config::kPlaceholderBackground;
  if (auto exe = platform::current().executable_path()) {
    gtk.extension_dir =
        find_extension_dir(*exe, config::kProgramDirFromPrefix, config::kExtensionDirFromPrefix);
  }
  return gtk;
}

}  // namespace dovra::app
