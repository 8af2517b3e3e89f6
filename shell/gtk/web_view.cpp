// The web views: the web context they share (data folders, the bridge's web-process extension,
// the asset protocol), each view with its settings and the bridge script, and what the host does
// to a view (navigate, deliver events, developer tools).
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/platform.hpp"
#include "shell/gtk/gtk_private.hpp"
#include "shell/gtk/render_device.hpp"

namespace dovra::shell::gtk {

namespace {

// The variable through which the GPU preference reaches the web view.
constexpr const char* kBrowserArgsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

}  // namespace

std::expected<WebKitWebContext*, std::string> GtkBackend::context_for(App& app) {
  if (context_) return context_.get();
  // The web view's data and cache live in LocalAppData/<identifier>, created when missing.
  auto local = platform::current().known_folder(platform::KnownFolder::kLocalAppData);
  if (!local) return std::unexpected(local.error().message);
  const auto data_dir = *local / app.config().identifier;
  std::error_code error;
  std::filesystem::create_directories(data_dir, error);
  if (error) return std::unexpected(error.message());

  GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", (data_dir / "cache").c_str(),
      nullptr));
  context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));

  webkit_web_context_set_web_extensions_directory(context_.get(), options_.extension_dir.c_str());
  register_asset_scheme(context_.get(), app);
  return context_.get();
}

std::expected<WebKitWebView*, std::string> GtkBackend::new_web_view(
    App& app, const WindowSettings& settings) {
  auto context = context_for(app);
  if (!context) return std::unexpected(context.error());

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  const std::unique_ptr<WebKitUserScript, FreeWith<webkit_user_script_unref>> script(
      webkit_user_script_new(app.bridge().script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), script.get());

  GObjectPtr<WebKitSettings> web_settings(webkit_settings_new());
  webkit_settings_set_enable_javascript(web_settings.get(), !settings.javascript_disabled);
  if (settings.user_agent)
    webkit_settings_set_user_agent(web_settings.get(), settings.user_agent->c_str());
  if (settings.devtools.value_or(false))
    webkit_settings_set_enable_developer_extras(web_settings.get(), TRUE);
  // The GPU preference: the same variable the Windows web view reads. A machine without a GPU
  // gets the engine's software painting, as a Windows web view falls back to by itself.
  if (auto args = platform::current().get_env(kBrowserArgsVariable);
      (args && args->find("--disable-gpu") != std::string::npos) || !has_render_device()) {
    webkit_settings_set_hardware_acceleration_policy(web_settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *context,
                                      "user-content-manager", content.get(), "settings",
                                      web_settings.get(), nullptr));
}

std::expected<void, std::string> GtkBackend::navigate(std::string_view webview_label,
                                                      const url::Url& url) {
  auto* record = find(webview_label);
  if (record == nullptr) return std::unexpected("webview not found");
  if (hooks_->navigation_held()) return {};
  webkit_web_view_load_uri(record->view, url.href().c_str());
  return {};
}

void GtkBackend::deliver(std::string_view webview_label, const json::Value& message) {
  auto* record = find(webview_label);
  if (record == nullptr) return;
  const std::string script = "window.__DOVRA_BRIDGE__ && window.__DOVRA_BRIDGE__.receive(" +
                             message.dump(-1, ' ', false, json::Value::error_handler_t::replace) +
                             ");";
  webkit_web_view_evaluate_javascript(record->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void GtkBackend::toggle_devtools(std::string_view webview_label) {
  auto* record = find(webview_label);
  if (record == nullptr) return;
  WebKitSettings* settings = webkit_web_view_get_settings(record->view);
  if (!webkit_settings_get_enable_developer_extras(settings)) return;
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(record->view);
  if (webkit_web_inspector_is_attached(inspector)) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
}

}  // namespace dovra::shell::gtk
