// The process entry of the Dovra desktop client.
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "config/build_settings.hpp"
#include "platform/platform.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "src/lib/startup.hpp"

namespace {

namespace fs = std::filesystem;

// The folder of the bridge's web-process extension. dovra-webext/ beside the program comes first:
// the build tree keeps it there, and a folder beside the executable can only have been put there
// with it. Otherwise the program is taken as installed, <prefix>/bin/dovra, and the extension
// lies in the private library folder of that prefix.
fs::path extension_dir(const fs::path& program) {
  const fs::path dir = program.parent_path();
  fs::path beside = dir / "dovra-webext";
  std::error_code error;
  if (fs::is_directory(beside, error)) return beside;
  const fs::path installed(dovra::config::kExtensionDirFromPrefix);
  if (installed.is_absolute()) return installed;
  // The prefix is the program's folder less the names of the bin folder; a program elsewhere is
  // not in an installed layout.
  const fs::path bin(dovra::config::kProgramDirFromPrefix);
  std::vector<fs::path> names(bin.begin(), bin.end());
  fs::path prefix = dir;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (prefix.filename() != *name) return beside;
    prefix = prefix.parent_path();
  }
  return prefix / installed;
}

}  // namespace

int main(int argc, char** argv) {
  dovra::platform::record_args(argc, argv);
  dovra::app::StartupOptions options;
  options.make_backend = [] {
    dovra::shell::GtkOptions gtk;
    gtk.application_id = dovra::config::kApplicationId;
    if (auto exe = dovra::platform::current().executable_path()) {
      gtk.extension_dir = extension_dir(*exe);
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
