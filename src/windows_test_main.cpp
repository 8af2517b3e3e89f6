// The process entry of the Windows test program (dovra-test.exe): the Dovra desktop client with
// the hooks the end-to-end tests drive, each set by an environment variable
// (src/lib/test_settings.hpp). Never shipped.
#include <winsock2.h>

#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "shell/win32/test_hooks.hpp"
#include "src/lib/startup.hpp"
#include "src/lib/test_settings.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  dovra::app::StartupOptions options;
  auto hooks = dovra::app::apply_test_settings(options);
  options.make_backend = [hooks = std::move(hooks)]()
      -> std::expected<std::unique_ptr<dovra::shell::Backend>, std::string> {
    dovra::shell::WebView2Options webview;
    webview.background = dovra::config::kPlaceholderBackground;
    return dovra::shell::make_webview2_test_backend(std::move(webview), hooks);
  };
  return dovra::app::run_program(std::move(options));
}
