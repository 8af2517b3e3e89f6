// The runtime's environment, made once per process with the application's user data folder, and
// the controller of each window's web view. Both are asked for asynchronously; the backend waits
// for the answer with its message loop turning, so that making a window either gives a window
// with its web view or fails with the runtime's error.
#include "shell/win32/win32_private.hpp"

#include <shlobj.h>

#include <fmt/format.h>

#include <filesystem>

#include "platform/platform.hpp"

namespace dovra::shell::win32 {

namespace {

using EnvironmentHandler = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                   HRESULT, ICoreWebView2Environment*>;
using ControllerHandler = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                  HRESULT, ICoreWebView2Controller*>;

}  // namespace

std::expected<ComPtr<ICoreWebView2Environment>, std::string> WebView2Backend::environment(
    App& app) {
  if (environment_) return environment_;
  // The web view's data lives in LocalAppData\<identifier>, created with its parents.
  auto local = platform::current().known_folder(platform::KnownFolder::kLocalAppData);
  if (!local) return std::unexpected(platform::describe(local.error()));
  const auto data_dir = *local / app.config().identifier;
  const int created = SHCreateDirectoryExW(nullptr, data_dir.wstring().c_str(), nullptr);
  if (created != ERROR_SUCCESS && created != ERROR_ALREADY_EXISTS && created != ERROR_FILE_EXISTS) {
    return std::unexpected(fmt::format("cannot create the web view's data folder {}: {}",
                                       utf8(data_dir.wstring()),
                                       hresult_text(HRESULT_FROM_WIN32(created))));
  }

  struct Outcome {
    bool done = false;
    HRESULT hr = E_FAIL;
    ComPtr<ICoreWebView2Environment> environment;
  };
  auto outcome = std::make_shared<Outcome>();
  auto handler = EnvironmentHandler::make(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [outcome](HRESULT hr, ICoreWebView2Environment* made) {
        outcome->done = true;
        outcome->hr = hr;
        outcome->environment = ComPtr<ICoreWebView2Environment>::share(made);
        return S_OK;
      });
  // No browser folder of our own: the installed runtime (or the one the variable
  // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names). The GPU preference reached the runtime through
  // WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS before this.
  const HRESULT started = CreateCoreWebView2EnvironmentWithOptions(
      nullptr, data_dir.wstring().c_str(), nullptr, handler.get());
  if (FAILED(started)) return std::unexpected(hresult_text(started));
  if (!pump_until([&] { return outcome->done; })) {
    return std::unexpected("the program ended before the web view's environment was made");
  }
  if (FAILED(outcome->hr)) return std::unexpected(hresult_text(outcome->hr));
  if (!outcome->environment) return std::unexpected(hresult_text(E_POINTER));
  environment_ = outcome->environment;
  return environment_;
}

std::expected<ComPtr<ICoreWebView2Controller>, std::string> WebView2Backend::create_controller(
    HWND hwnd) {
  struct Outcome {
    bool done = false;
    HRESULT hr = E_FAIL;
    ComPtr<ICoreWebView2Controller> controller;
  };
  auto outcome = std::make_shared<Outcome>();
  auto handler =
      ControllerHandler::make(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                              [outcome](HRESULT hr, ICoreWebView2Controller* made) {
                                outcome->done = true;
                                outcome->hr = hr;
                                outcome->controller = ComPtr<ICoreWebView2Controller>::share(made);
                                return S_OK;
                              });
  const HRESULT started = environment_->CreateCoreWebView2Controller(hwnd, handler.get());
  if (FAILED(started)) return std::unexpected(hresult_text(started));
  if (!pump_until([&] { return outcome->done; })) {
    return std::unexpected("the program ended before the web view was made");
  }
  if (FAILED(outcome->hr)) return std::unexpected(hresult_text(outcome->hr));
  if (!outcome->controller) return std::unexpected(hresult_text(E_POINTER));
  return outcome->controller;
}

}  // namespace dovra::shell::win32
