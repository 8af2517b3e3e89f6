// A web view whose engine process ends or hangs (ProcessFailed) would stay blank for good. The
// page comes back by itself: after a renderer's failure the view loads it again; after the
// browser process's, the view and its controller are gone with it, and a new environment,
// controller and web view take their place in the same window. Meanwhile the window shows the
// placeholder's colour (the window's brush and the controller's default background), as the
// offline page does.
#include <iostream>
#include <string>

#include "shell/win32/win32_private.hpp"

namespace dovra::shell::win32 {

namespace {

using ProcessFailedHandler = Handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                                     ICoreWebView2ProcessFailedEventArgs*>;

// What the view showed last: the address to load again.
struct Shown {
  std::string address;
};

}  // namespace

void attach_recovery(WebView2Backend& backend, WindowRecord& record) {
  auto shown = std::make_shared<Shown>();
  EventRegistrationToken token{};
  record.view->add_NavigationCompleted(
      CompletedHandler::make(
          IID_ICoreWebView2NavigationCompletedEventHandler,
          [shown](ICoreWebView2* view, ICoreWebView2NavigationCompletedEventArgs* args) {
            BOOL success = FALSE;
            CoTaskString source;
            if (SUCCEEDED(args->get_IsSuccess(&success)) && success &&
                SUCCEEDED(view->get_Source(source.put()))) {
              shown->address = utf8(source.get());
            }
            return S_OK;
          })
          .get(),
      &token);
  // Compared, not held: the view holds this handler.
  const ICoreWebView2* failed_view = record.view.get();
  record.view->add_ProcessFailed(
      ProcessFailedHandler::make(
          IID_ICoreWebView2ProcessFailedEventHandler,
          [&backend, label = record.label, shown, failed_view](
              ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
            const bool browser = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
            const bool renderer =
                kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
            // A frame's renderer, the GPU and the utility processes: the runtime recovers.
            if (!browser && !renderer) return S_OK;
            // After the runtime's handler has returned: a new web view turns the loop while it
            // is made.
            backend.post([&backend, label, shown, failed_view, browser] {
              WindowRecord* window = backend.find(label);
              // The window has gone, or a new web view is there already.
              if (window == nullptr || window->view.get() != failed_view) return;
              std::string address = offline_address(*window);
              if (address.empty()) address = shown->address;
              if (browser) {
                backend.remake_web_view(*window, address);
              } else {
                reload(*window);
              }
            });
            return S_OK;
          })
          .get(),
      &token);
}

void WebView2Backend::remake_web_view(WindowRecord& record, const std::string& address) {
  App* app = app_;
  if (app == nullptr) return;
  const std::string label = record.label;
  // The old objects belong to the process that went: let go of them, and of what pages of
  // the old view had (its resources, listeners and channels).
  if (record.controller) record.controller->Close();
  detach_offline_page(record);
  record.frames.clear();
  record.top.reset();
  record.view.reset();
  record.controller.reset();
  environment_.reset();
  app->remove_webview(label);
  const auto fail = [&](const std::string& error) {
    std::cerr << "the web view of window `" << label << "` could not be made again: " << error
              << '\n';
  };
  if (auto made = environment(*app); !made) return fail(made.error());
  HWND hwnd = record.hwnd;
  auto controller = create_controller(hwnd);
  // The window may have closed while the loop turned.
  WindowRecord* still = find(label);
  if (still != &record) {
    if (controller) (*controller)->Close();
    return;
  }
  if (!controller) return fail(controller.error());
  record.controller = *controller;
  if (const HRESULT hr = record.controller->get_CoreWebView2(record.view.put()); FAILED(hr)) {
    return fail(hresult_text(hr));
  }
  fit_view(record);
  auto ready = set_up_view(*app, record,
                           address.empty() ? std::nullopt : std::optional<std::string>(address));
  if (!ready) fail(ready.error());
}

}  // namespace dovra::shell::win32
