// The test program's hooks into the WebView2 backend's web views (test_hooks.hpp).
#include "shell/win32/test_hooks.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "shell/win32/win32_private.hpp"

namespace dovra::shell {

namespace {

using win32::CompletedHandler;
using win32::CoTaskString;
using win32::Handler;
using win32::MessageHandler;
using win32::utf8;
using win32::wide;

using ScriptDoneHandler = Handler<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;

// How the script's result comes back: the runtime does not await a script's promise, so the
// script posts its result as a web message of its own.
constexpr std::string_view kResultPrefix = "DOVRA_TEST_RESULT ";

// One object serves all the web views of a backend, so its flags count for the whole run and not
// for one view. The handlers keep a plain `this`: the backend declares its hooks ahead of its
// windows, so they are destroyed after them.
class TestPageHooks final : public win32::PageHooks {
 public:
  explicit TestPageHooks(TestHooks hooks) : hooks_(std::move(hooks)) {}

  void view_created(App& app, win32::WindowRecord& record) override {
    ICoreWebView2* view = record.view.get();
    // Every registration below overwrites this token, as no handler is removed again.
    EventRegistrationToken token{};
    // A view remade before the script ran gets the handlers again, so the script still has its
    // chance; one made afterwards gets none.
    if (hooks_.script && !script_ran_) {
      view->add_NavigationCompleted(
          CompletedHandler::make(
              IID_ICoreWebView2NavigationCompletedEventHandler,
              [this, &app](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) {
                BOOL success = FALSE;
                // A failed load leaves the flag unset, so the script waits for the next navigation
                // that succeeds.
                if (script_ran_ || FAILED(args->get_IsSuccess(&success)) || !success) {
                  return S_OK;
                }
                // Set before the script starts, as the script may itself navigate or reload and
                // must not run a second time.
                script_ran_ = true;
                run_script(app, sender);
                return S_OK;
              })
              .get(),
          &token);
      view->add_WebMessageReceived(
          MessageHandler::make(
              IID_ICoreWebView2WebMessageReceivedEventHandler,
              [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                CoTaskString text;
                if (result_printed_ || FAILED(args->TryGetWebMessageAsString(text.put()))) {
                  return S_OK;
                }
                const std::string message = utf8(text.get());
                // The page's other string messages arrive here too; the prefix tells the result
                // from them.
                if (!script_ran_ || !message.starts_with(kResultPrefix)) return S_OK;
                result_printed_ = true;
                // The prefix stays in the output, and JSON.stringify escapes line breaks, so the
                // result is a single line.
                std::printf("%s\n", message.c_str());
                // Piped output is buffered in full, so without the flush a waiting reader would
                // not see the line yet.
                std::fflush(stdout);
                return S_OK;
              })
              .get(),
          &token);
    }
    if (hooks_.hold_navigation) {
      view->add_NavigationStarting(
          win32::StartingHandler::make(
              IID_ICoreWebView2NavigationStartingEventHandler,
              [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                CoTaskString uri;
                // Stops navigations to the web application whoever starts them; other addresses,
                // such as the first asset page, still load.
                if (SUCCEEDED(args->get_Uri(uri.put())) &&
                    under_origin(utf8(uri.get()), hooks_.web_app_origin)) {
                  args->put_Cancel(TRUE);
                }
                return S_OK;
              })
              .get(),
          &token);
    }
  }
  // Makes the backend's navigate() report success without loading anything; the first navigation
  // in set_up_view does not ask.
  bool navigation_held() const override { return hooks_.hold_navigation; }

 private:
  // The script as an async function's body, with the run's bridge key as `bridgeKey`; its
  // awaited result (null for none, {"error"} when it threw) is posted as kResultPrefix + JSON.
  void run_script(App& app, ICoreWebView2* view) {
    // Dumped as JSON, the key and the prefix become quoted, escaped literals that can stand in the
    // script's source.
    const std::string key = json::Value(app.bridge().key()).dump();
    const std::string prefix = json::Value(std::string(kResultPrefix)).dump();
    // The line break after the script keeps a closing `//` comment in it from swallowing the
    // brace. `return 1 + 1` posts `DOVRA_TEST_RESULT 2`, and `throw new Error("x")` posts
    // `DOVRA_TEST_RESULT {"error":"x"}`. Undefined becomes null because JSON.stringify gives no
    // JSON for it.
    const std::string wrapped =
        "(async function (bridgeKey) {\n" + *hooks_.script + "\n})(" + key +
        ").then((v) => (v === undefined ? null : v),"
        " (e) => ({error: String(e && e.message !== undefined ? e.message : e)}))"
        ".then((v) => window.chrome.webview.postMessage(" +
        prefix + " + JSON.stringify(v)));";
    view->ExecuteScript(
        wide(wrapped).c_str(),
        ScriptDoneHandler::make(IID_ICoreWebView2ExecuteScriptCompletedHandler, [](HRESULT,
                                                                                   LPCWSTR) {
          return S_OK;
        }).get());
  }

  TestHooks hooks_;
  bool script_ran_ = false;
  bool result_printed_ = false;
};

}  // namespace

std::expected<std::unique_ptr<Backend>, std::string> make_webview2_test_backend(
    WebView2Options options, TestHooks hooks) {
  return win32::make_backend(std::move(options), std::make_unique<TestPageHooks>(std::move(hooks)));
}

}  // namespace dovra::shell
