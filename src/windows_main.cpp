// The process entry of the Dovra desktop client on Windows (a GUI program: no console).
// The shell brings in asio, which needs winsock2.h ahead of windows.h.
#include <winsock2.h>

#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "shell/win32/webview2_backend.hpp"
#include "src/lib/startup.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The platform layer reads the command line from the system when asked.
  dovra::app::StartupOptions options;
  options.make_backend =
      []() -> std::expected<std::unique_ptr<dovra::shell::Backend>, std::string> {
    dovra::shell::WebView2Options webview;
    webview.background = dovra::config::kPlaceholderBackground;
    return dovra::shell::make_webview2_backend(std::move(webview));
  };
  return dovra::app::run_program(std::move(options));
}
