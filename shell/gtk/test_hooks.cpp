// The test program's hooks into the WebKitGTK backend's web views (test_hooks.hpp).
#include "shell/gtk/test_hooks.hpp"

#include <cstdio>
#include <string_view>

#include "shell/gtk/gtk_private.hpp"

namespace dovra::shell {

namespace {

// Runs a test's script in a web view and prints its result on stdout, and can keep the view from
// navigating to the web app's origin. One object serves the views it is told about through
// view_created, which connects the signal handlers that the hooks ask for. The load handler waits
// for a committed page to finish, starts the script once and leaves the printing to an
// asynchronous callback. Its flags belong to the object, not to a view, so the script runs once
// for the whole backend.
class TestPageHooks final : public gtk::PageHooks {
 public:
  explicit TestPageHooks(TestHooks hooks) : hooks_(std::move(hooks)) {}

  void view_created(App& app, WebKitWebView* view) override {
    app_ = &app;
    // The signal holds a bare pointer to this object, so the object must outlive the view's
    // signals.
    if (hooks_.script) g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    if (hooks_.hold_navigation) {
      g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    }
  }
  // While this is true, GtkBackend::navigate reports success without loading anything.
  bool navigation_held() const override { return hooks_.hold_navigation; }

 private:
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

  TestHooks hooks_;
  App* app_ = nullptr;
  bool page_committed_ = false;  // the view whose page the script waits for has one
  bool script_ran_ = false;
};

void TestPageHooks::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* hooks = static_cast<TestPageHooks*>(self);
  if (hooks->script_ran_) return;
  // The script runs in the first page that has loaded: a load that failed or was replaced
  // finishes without a page.
  if (event == WEBKIT_LOAD_COMMITTED) hooks->page_committed_ = true;
  if (event != WEBKIT_LOAD_FINISHED || !hooks->page_committed_) return;
  // Set before the call, so that a load the script itself starts cannot run it a second time.
  hooks->script_ran_ = true;
  // The script gets the run's bridge key as `bridgeKey`, for tests that make raw requests.
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  const std::string key = hooks->app_ != nullptr ? hooks->app_->bridge().key() : std::string();
  g_variant_builder_add(&arguments, "{sv}", "bridgeKey", g_variant_new_string(key.c_str()));
  // The script is the body of an async function: it returns its result, and a returned promise
  // settles before the callback runs.
  webkit_web_view_call_async_javascript_function(
      view, hooks->hooks_.script->c_str(), static_cast<gssize>(-1),
      g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* failure = nullptr;
        const gtk::GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &failure));
        const gtk::GErrorPtr error(failure);
        std::string text;
        if (value) {
          const gtk::GCharPtr json_text(jsc_value_to_json(value.get(), 0));
          // A script that returns undefined has no JSON form and prints null.
          text = json_text ? json_text.get() : "null";
        } else {
          text = json::Value({{"error", error ? error->message : "unknown"}}).dump();
        }
        std::printf("DOVRA_TEST_RESULT %s\n", text.c_str());
        // A piped stdout is buffered in blocks, so without the flush a reader could wait for the
        // line until exit.
        std::fflush(stdout);
      },
      nullptr);
}

gboolean TestPageHooks::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
  const std::string_view origin = static_cast<TestPageHooks*>(self)->hooks_.web_app_origin;
  // FALSE leaves the decision to WebKit's default handling; TRUE below ends it here, with the
  // navigation dropped.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string_view uri =
      webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!under_origin(uri, origin)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

std::expected<std::unique_ptr<Backend>, std::string> make_gtk_test_backend(GtkOptions options,
                                                                           TestHooks hooks) {
  return gtk::make_backend(std::move(options), std::make_unique<TestPageHooks>(std::move(hooks)));
}

}  // namespace dovra::shell
