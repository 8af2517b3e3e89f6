// Each window's web view: its background, settings and the bridge script, what it does with
// pages that ask for new windows, and what the host does to it (navigate, deliver a message,
// developer tools).
#include <string>

#include "shell/win32/win32_private.hpp"

namespace dovra::shell::win32 {

namespace {

constexpr std::string_view kPageGlue =
#include "shell/win32/page_glue.inc"
    ;

// The script every document gets before its own: the glue, the bridge script (which takes the
// glue's post function) and the removal of that function from the window.
std::string document_script(const std::string& bridge_script) {
  std::string script(kPageGlue);
  script += "\n";
  script += bridge_script;
  script += "\ntry { delete window.__dovra_post; } catch (e) {}\n";
  return script;
}

using ScriptAddedHandler =
    Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using NewWindowHandler = Handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                 ICoreWebView2NewWindowRequestedEventArgs*>;

std::expected<void, std::string> apply_settings(ICoreWebView2* view, const WindowSettings& settings,
                                                bool devtools) {
  ComPtr<ICoreWebView2Settings> web_settings;
  if (const HRESULT hr = view->get_Settings(web_settings.put()); FAILED(hr)) {
    return std::unexpected(hresult_text(hr));
  }
  web_settings->put_IsScriptEnabled(settings.javascript_disabled ? FALSE : TRUE);
  web_settings->put_IsWebMessageEnabled(TRUE);
  web_settings->put_AreDevToolsEnabled(devtools ? TRUE : FALSE);
  if (settings.user_agent) {
    if (auto second = web_settings.query<ICoreWebView2Settings2>(IID_ICoreWebView2Settings2)) {
      second->put_UserAgent(wide(*settings.user_agent).c_str());
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> WebView2Backend::set_up_view(
    App& app, WindowRecord& record, const std::optional<std::string>& address) {
  const WindowSettings& settings = record.settings;
  ICoreWebView2* view = record.view.get();
  record.top = std::make_shared<PageEnd>(PageEnd{record.view, {}});
  // No white before the first paint: the placeholder's colour under every page.
  if (auto colour = parse_colour(options_.background)) {
    if (auto second =
            record.controller.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
      second->put_DefaultBackgroundColor(
          COREWEBVIEW2_COLOR{255, colour->red, colour->green, colour->blue});
    }
  }
  if (auto applied = apply_settings(view, settings, record.devtools); !applied) return applied;

  // The bridge script, in place before the first navigation starts.
  struct Added {
    bool done = false;
    HRESULT hr = E_FAIL;
  };
  auto added = std::make_shared<Added>();
  const std::wstring script = wide(document_script(app.bridge().script()));
  auto on_added =
      ScriptAddedHandler::make(IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                               [added](HRESULT hr, LPCWSTR) {
                                 added->done = true;
                                 added->hr = hr;
                                 return S_OK;
                               });
  if (const HRESULT hr = view->AddScriptToExecuteOnDocumentCreated(script.c_str(), on_added.get());
      FAILED(hr)) {
    return std::unexpected(hresult_text(hr));
  }
  // The window may close while the loop turns, and its record go with it: nothing of the record
  // is read after the wait before it is known to be there still.
  const std::string label = record.label;
  if (!pump_until([&] { return added->done; })) {
    return std::unexpected("the program ended before the bridge script was added");
  }
  if (find(label) != &record) {
    return std::unexpected("the window was closed while its web view was made");
  }
  if (FAILED(added->hr)) return std::unexpected(hresult_text(added->hr));

  if (auto served = serve_protocols(app, record); !served) return served;
  if (auto bridged = connect_bridge(app, record); !bridged) return bridged;
  if (auto keys = connect_keys(record); !keys) return keys;

  // Pages get no new windows of their own: a link or window.open aimed at a new window opens
  // nothing, as in the GTK backend.
  EventRegistrationToken token{};
  auto on_new_window =
      NewWindowHandler::make(IID_ICoreWebView2NewWindowRequestedEventHandler,
                             [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                               args->put_Handled(TRUE);
                               return S_OK;
                             });
  view->add_NewWindowRequested(on_new_window.get(), &token);

  attach_offline_page(*this, record);
  attach_recovery(*this, record);
  hooks_->view_created(app, record);

  // Findable by the application only now that it is ready: nothing reaches a web view whose
  // handlers are not all in place (the loop turned above, while the script was added).
  app.add_webview(settings.label, settings.label);
  const std::wstring first = wide(address.value_or(asset_page_url(settings.url, record.https)));
  if (const HRESULT hr = view->Navigate(first.c_str()); FAILED(hr)) {
    return std::unexpected(hresult_text(hr));
  }
  return {};
}

std::expected<void, std::string> WebView2Backend::navigate(std::string_view webview_label,
                                                           const url::Url& url) {
  auto* record = find(webview_label);
  if (record == nullptr || !record->view) return std::unexpected("webview not found");
  if (hooks_->navigation_held()) return {};
  if (const HRESULT hr = record->view->Navigate(wide(url.href()).c_str()); FAILED(hr)) {
    return std::unexpected(hresult_text(hr));
  }
  return {};
}

void WebView2Backend::deliver(std::string_view webview_label, const json::Value& message) {
  auto* record = find(webview_label);
  if (record == nullptr || !record->top) return;
  record->top->post(
      event_message(message.dump(-1, ' ', false, json::Value::error_handler_t::replace)));
}

void WebView2Backend::toggle_devtools(std::string_view webview_label) {
  auto* record = find(webview_label);
  if (record == nullptr || !record->view || !record->devtools) return;
  // The runtime has no call that closes its developer tools window: the user closes it.
  record->view->OpenDevToolsWindow();
}

}  // namespace dovra::shell::win32
