#include "shell/gtk/gtk_backend.hpp"

#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "platform/platform.hpp"
#include "shell/app.hpp"
#include "shell/asset_server.hpp"
#include "shell/gtk/bridge_channel.hpp"
#include "shell/gtk/offline_page.hpp"
#include "shell/gtk/render_device.hpp"

namespace dovra::shell {

namespace {

// The variable through which the GPU preference reaches the web view.
constexpr const char* kBrowserArgsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

struct WindowRecord {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string label;
  GtkWidget* box = nullptr;  // the menu bar (when there is one) above the web view
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;  // the menu bar's key combinations
  GtkWidget* popup = nullptr;
  // The page channels of the view's web processes (a navigation may move the view to another).
  std::vector<std::shared_ptr<bridge_channel::Endpoint>> channels;
  bool closable = true;
  bool maximizable = true;
  bool minimizable = true;
};

class GtkBackend;

struct SchemeContext {
  App* app = nullptr;
};

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(GtkOptions options) : options_(std::move(options)) {}
  ~GtkBackend() override {
    if (context_ != nullptr) g_object_unref(context_);
  }

  // WebKitGTK hands the shell's schemes to the shell, but cannot hand it every request to a host:
  // an http(s)://<name>.localhost page would come from whatever listens on loopback.
  ServedOrigins served_origins() const override {
    return {.localhost_hosts = false, .custom_schemes = true};
  }
  std::expected<void, std::string> create_window(App& app, const WindowSettings& settings) override;
  std::expected<void, std::string> navigate(std::string_view webview_label,
                                            const url::Url& url) override;
  int run(App& app, std::function<std::optional<int>()> ready) override;
  void post(std::function<void()> task) override;
  void deliver(std::string_view webview_label, const json::Value& message) override;
  std::optional<WindowState> window_state(std::string_view window_label,
                                          WindowParts parts) override;
  void toggle_maximize(std::string_view window_label) override;
  void toggle_devtools(std::string_view webview_label) override;
  std::expected<void, std::string> set_window_menu(
      std::string_view window_label, const std::optional<std::vector<MenuEntry>>& menu) override;
  std::expected<void, std::string> popup_menu(std::string_view window_label,
                                              const std::vector<MenuEntry>& menu,
                                              std::optional<Position> at) override;

 private:
  std::expected<WebKitWebContext*, std::string> context_for(App& app);
  void fill_menu(GtkMenuShell* shell, const std::vector<MenuEntry>& items,
                 const std::string& window_label, GtkAccelGroup* accel);
  void run_predefined(const std::string& window_label, const std::string& item);
  WindowRecord* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : &it->second;
  }
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self);
  void on_request(const std::string& label, const std::weak_ptr<bridge_channel::Endpoint>& from,
                  std::string body);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

  GtkOptions options_;
  App* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  SchemeContext scheme_;
  std::map<std::string, WindowRecord> windows_;
  int exit_status_ = kExitOk;
  bool test_page_committed_ = false;  // the view whose page the test script waits for has one
  bool test_script_ran_ = false;
};

void serve_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<SchemeContext*>(data);
  auto served =
      serve_asset(scheme->app->context().assets, webkit_uri_scheme_request_get_path(request));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  const auto size = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream, size, served->mime_type.c_str());
  g_object_unref(stream);
}

std::expected<WebKitWebContext*, std::string> GtkBackend::context_for(App& app) {
  if (context_ != nullptr) return context_;
  // The web view's data and cache live in LocalAppData/<identifier>, created when missing.
  auto local = platform::current().known_folder(platform::KnownFolder::kLocalAppData);
  if (!local) return std::unexpected(local.error().message);
  const auto data_dir = *local / app.config().identifier;
  std::error_code error;
  std::filesystem::create_directories(data_dir, error);
  if (error) return std::unexpected(error.message());

  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", (data_dir / "cache").c_str(),
      nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  webkit_web_context_set_web_extensions_directory(context_, options_.extension_dir.c_str());
  scheme_.app = &app;
  webkit_web_context_register_uri_scheme(context_, std::string(kAssetProtocol).c_str(),
                                         serve_asset_request, &scheme_, nullptr);
  // Pages of the asset scheme are as secure as https ones.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context_), std::string(kAssetProtocol).c_str());
  return context_;
}

std::expected<void, std::string> GtkBackend::create_window(App& app,
                                                           const WindowSettings& settings) {
  app_ = &app;
  auto context = context_for(app);
  if (!context) return std::unexpected(context.error());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(app.bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(web_settings, !settings.javascript_disabled);
  if (settings.user_agent)
    webkit_settings_set_user_agent(web_settings, settings.user_agent->c_str());
  if (settings.devtools.value_or(false))
    webkit_settings_set_enable_developer_extras(web_settings, TRUE);
  // The GPU preference: the same variable the Windows web view reads. A machine without a GPU
  // gets the engine's software painting, as a Windows web view falls back to by itself.
  if (auto args = platform::current().get_env(kBrowserArgsVariable);
      (args && args->find("--disable-gpu") != std::string::npos) || !gtk::has_render_device()) {
    webkit_settings_set_hardware_acceleration_policy(web_settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *context,
                                            "user-content-manager", content, "settings",
                                            web_settings, nullptr));
  g_object_unref(content);
  g_object_unref(web_settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  // The window and the view show the placeholder's colour from their first frame until a page
  // paints, and the engine fills a page that has no background of its own with it.
  GdkRGBA background{};
  if (!options_.background.empty() && gdk_rgba_parse(&background, options_.background.c_str())) {
    webkit_web_view_set_background_color(view, &background);
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + options_.background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // GTK leaves its windows without a window-system background, so between the mapping and
    // GTK's first frame the window system would show whatever was there (black under X). The
    // colour as the native windows' own background closes that gap.
    for (GtkWidget* widget : {window, GTK_WIDGET(view)}) {
      g_signal_connect_data(
          widget, "realize", G_CALLBACK(+[](GtkWidget* realized, gpointer colour) {
            if (!gtk_widget_get_has_window(realized)) return;
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gdk_window_set_background_rgba(gtk_widget_get_window(realized),
                                           static_cast<const GdkRGBA*>(colour));
            G_GNUC_END_IGNORE_DEPRECATIONS
          }),
          gdk_rgba_copy(&background),
          [](gpointer colour, GClosure*) { gdk_rgba_free(static_cast<GdkRGBA*>(colour)); },
          G_CONNECT_AFTER);
    }
  }
  gtk_window_set_title(w, settings.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(settings.width),
                              static_cast<int>(settings.height));
  gtk_window_set_resizable(w, settings.resizable);
  gtk_window_set_decorated(w, settings.decorations);
  gtk_window_set_deletable(w, settings.closable);
  gtk_window_set_skip_taskbar_hint(w, settings.skip_taskbar);
  gtk_window_set_keep_above(w, settings.always_on_top);
  gtk_window_set_keep_below(w, settings.always_on_bottom);
  gtk_window_set_accept_focus(w, settings.focusable);
  if (settings.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (settings.x && settings.y)
    gtk_window_move(w, static_cast<int>(*settings.x), static_cast<int>(*settings.y));
  if (settings.min_width || settings.min_height || settings.max_width || settings.max_height) {
    GdkGeometry geometry{};
    int hints = 0;
    if (settings.min_width || settings.min_height) {
      geometry.min_width = static_cast<int>(settings.min_width.value_or(0));
      geometry.min_height = static_cast<int>(settings.min_height.value_or(0));
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (settings.max_width || settings.max_height) {
      geometry.max_width = static_cast<int>(settings.max_width.value_or(G_MAXSHORT));
      geometry.max_height = static_cast<int>(settings.max_height.value_or(G_MAXSHORT));
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  const auto& icon = app.context().default_window_icon;
  if (!icon.rgba.empty()) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(w, pixbuf);
    g_object_unref(pixbuf);
  }
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  WindowRecord record;
  record.window = window;
  record.view = view;
  record.label = settings.label;
  record.box = box;
  record.closable = settings.closable;
  record.maximizable = settings.maximizable;
  record.minimizable = settings.minimizable;
  windows_[settings.label] = record;
  g_object_set_data_full(G_OBJECT(window), "dovra-label", g_strdup(settings.label.c_str()), g_free);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer closable) -> gboolean {
                     return GPOINTER_TO_INT(closable) ? FALSE : TRUE;
                   }),
                   GINT_TO_POINTER(settings.closable ? 1 : 0));
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_message), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  gtk::attach_offline_page(view, options_.background);
  gtk::connect_reload_keys(window, view);
  if (options_.hold_navigation) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  }

  app.add_webview(settings.label, settings.label);
  // The first page goes to the web process with the load, at its address of the asset origin:
  // the same bytes the scheme handler would serve for that address, without the round trip from
  // the web process back to this one before the page can be parsed. Later requests of the
  // origin (a reload, the page's own resources) go to the scheme handler.
  const std::string first = std::string(kAssetProtocol) + "://localhost/" + settings.url;
  if (auto page = serve_asset(app.context().assets, "/" + settings.url)) {
    auto* body = new std::string(std::move(page->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    webkit_web_view_load_bytes(view, bytes, page->mime_type.c_str(), nullptr, first.c_str());
    g_bytes_unref(bytes);
  } else {
    webkit_web_view_load_uri(view, first.c_str());
  }
  if (settings.visible) {
    gtk_widget_show_all(window);
    if (settings.maximized) gtk_window_maximize(w);
    if (settings.fullscreen) gtk_window_fullscreen(w);
    if (settings.focus) gtk_window_present(w);
  }
  return {};
}

void GtkBackend::on_destroy(GtkWidget* widget, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "dovra-label"));
  if (label != nullptr) {
    std::string name(label);
    if (auto* record = backend->find(name)) {
      for (auto& channel : record->channels) channel->close();
    }
    backend->windows_.erase(name);
    if (backend->app_ != nullptr) backend->app_->remove_webview(name);
  }
  // The last window has closed: the application never refuses to exit.
  if (backend->windows_.empty()) gtk_main_quit();
}

// A view's web process asks for its page channel when it creates the page; the view hands it one
// end of a new socket pair.
gboolean GtkBackend::on_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  if (g_strcmp0(webkit_user_message_get_name(message), "dovra-channel") != 0) return FALSE;
  WindowRecord* record = nullptr;
  for (auto& [name, candidate] : backend->windows_) {
    if (candidate.view == view) {
      record = &candidate;
      break;
    }
  }
  int ends[2];
  if (record == nullptr || backend->app_ == nullptr ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    webkit_user_message_send_reply(message, webkit_user_message_new("dovra-channel", nullptr));
    return TRUE;
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the web process's end
  std::erase_if(record->channels, [](const auto& channel) { return channel->closed(); });
  const std::string label = record->label;
  auto endpoint = bridge_channel::Endpoint::open(
      ends[0],
      [backend, label](bridge_channel::Endpoint& from, std::string&& body) {
        backend->on_request(label, from.weak_from_this(), std::move(body));
      },
      [] {});
  record->channels.push_back(endpoint);
  WebKitUserMessage* reply = webkit_user_message_new_with_fd_list("dovra-channel", nullptr, fds);
  g_object_unref(fds);
  webkit_user_message_send_reply(message, reply);
  return TRUE;
}

void GtkBackend::on_request(const std::string& label,
                            const std::weak_ptr<bridge_channel::Endpoint>& from, std::string body) {
  if (app_ == nullptr) return;
  auto answer = [from](std::uint32_t id, const BridgeReply& reply) {
    auto endpoint = from.lock();
    if (!endpoint) return;  // the view or its web process is gone
    auto frame = bridge_channel::encode(bridge_channel::Answer{
        id, reply.ok, reply.value.dump(-1, ' ', false, json::Value::error_handler_t::replace)});
    if (!frame) {
      frame = bridge_channel::encode(
          bridge_channel::Answer{id, false, json::Value(kAnswerTooLarge).dump()});
    }
    endpoint->send(std::move(*frame));
  };
  const auto id = bridge_channel::request_id(body);
  auto decoded = bridge_channel::decode_request(std::move(body));
  if (!decoded) {
    if (id) answer(*id, BridgeReply{false, json::Value(kUnreadableRequest)});
    return;
  }
  app_->handle_request_text(std::move(decoded->body), decoded->text_at, std::move(decoded->url),
                            label,
                            [answer, id = decoded->id](BridgeReply reply) { answer(id, reply); });
}

void GtkBackend::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  if (!backend->options_.test_script || backend->test_script_ran_) return;
  // The script runs in the first page that has loaded: a load that failed or was replaced
  // finishes without a page.
  if (event == WEBKIT_LOAD_COMMITTED) backend->test_page_committed_ = true;
  if (event != WEBKIT_LOAD_FINISHED || !backend->test_page_committed_) return;
  backend->test_script_ran_ = true;
  // The script gets the run's bridge key as `bridgeKey`, for tests that make raw requests.
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  const std::string key = backend->app_ != nullptr ? backend->app_->bridge_key() : std::string();
  g_variant_builder_add(&arguments, "{sv}", "bridgeKey", g_variant_new_string(key.c_str()));
  webkit_web_view_call_async_javascript_function(
      view, backend->options_.test_script->c_str(), static_cast<gssize>(-1),
      g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        std::string text;
        if (value != nullptr) {
          char* json_text = jsc_value_to_json(value, 0);
          text = json_text != nullptr ? json_text : "null";
          g_free(json_text);
          g_object_unref(value);
        } else {
          text = json::Value({{"error", error != nullptr ? error->message : "unknown"}}).dump();
          if (error != nullptr) g_error_free(error);
        }
        std::printf("DOVRA_TEST_RESULT %s\n", text.c_str());
        std::fflush(stdout);
      },
      nullptr);
}

gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  const std::string_view origin = static_cast<GtkBackend*>(self)->options_.web_app_origin;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || origin.empty()) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string_view uri =
      webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri.starts_with(origin) ||
      (uri.size() > origin.size() && uri[origin.size()] != '/' && uri[origin.size()] != '?')) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

std::expected<void, std::string> GtkBackend::navigate(std::string_view webview_label,
                                                      const url::Url& url) {
  auto* record = find(webview_label);
  if (record == nullptr) return std::unexpected("webview not found");
  if (options_.hold_navigation) return {};
  webkit_web_view_load_uri(record->view, url.href().c_str());
  return {};
}

int GtkBackend::run(App& app, std::function<std::optional<int>()> ready) {
  app_ = &app;
  struct First {
    GtkBackend* backend;
    std::function<std::optional<int>()> ready;
  };
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* first = static_cast<First*>(data);
        if (auto status = first->ready()) {
          first->backend->exit_status_ = *status;
          gtk_main_quit();
        }
        return G_SOURCE_REMOVE;
      },
      new First{this, std::move(ready)}, [](gpointer data) { delete static_cast<First*>(data); });
  gtk_main();
  if (exit_status_ == kExitOk) app.cleanup_before_exit();
  return exit_status_;
}

void GtkBackend::post(std::function<void()> task) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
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

std::optional<WindowState> GtkBackend::window_state(std::string_view window_label,
                                                    WindowParts parts) {
  auto* record = find(window_label);
  if (record == nullptr) return std::nullopt;
  GtkWindow* w = GTK_WINDOW(record->window);
  GdkWindow* gdk = gtk_widget_get_window(record->window);
  WindowState state;
  const char* title = gtk_window_get_title(w);
  state.title = title != nullptr ? title : "";
  const int scale = gtk_widget_get_scale_factor(record->window);
  state.scale_factor = scale;
  // Flags and settings GTK keeps on our side: no round trip to the window system.
  if (gdk != nullptr) {
    const GdkWindowState flags = gdk_window_get_state(gdk);
    state.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    state.minimized = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
    state.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    state.always_on_top = (flags & GDK_WINDOW_STATE_ABOVE) != 0;
  }
  state.focused = gtk_window_is_active(w);
  state.decorated = gtk_window_get_decorated(w);
  state.resizable = gtk_window_get_resizable(w);
  state.maximizable = record->maximizable && state.resizable;
  state.minimizable = record->minimizable;
  state.closable = gtk_window_get_deletable(w);
  state.visible = gtk_widget_get_visible(record->window);
  state.enabled = gtk_widget_get_sensitive(record->window);
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  state.theme = dark ? Theme::kDark : Theme::kLight;

  // Positions and frames are asked of the window system, one round trip each.
  if (has_part(parts, WindowParts::kGeometry)) {
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(w, &width, &height);
    state.inner_size = {std::int64_t{width} * scale, std::int64_t{height} * scale};
    state.outer_size = state.inner_size;
    gtk_window_get_position(w, &x, &y);
    state.outer_position = {std::int64_t{x} * scale, std::int64_t{y} * scale};
    state.inner_position = state.outer_position;
    if (gdk != nullptr) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      state.outer_size = {std::int64_t{frame.width} * scale, std::int64_t{frame.height} * scale};
      state.outer_position = {std::int64_t{frame.x} * scale, std::int64_t{frame.y} * scale};
      int ox = 0, oy = 0;
      gdk_window_get_origin(gdk, &ox, &oy);
      state.inner_position = {std::int64_t{ox} * scale, std::int64_t{oy} * scale};
    }
    GtkAllocation allocation{};
    gtk_widget_get_allocation(GTK_WIDGET(record->view), &allocation);
    state.webview_position = {std::int64_t{allocation.x} * scale,
                              std::int64_t{allocation.y} * scale};
    state.webview_size = {std::int64_t{allocation.width} * scale,
                          std::int64_t{allocation.height} * scale};
  }

  GdkDisplay* display = gtk_widget_get_display(record->window);
  if (has_part(parts, WindowParts::kMonitors)) {
    auto monitor_of = [](GdkMonitor* m) {
      GdkRectangle r{};
      gdk_monitor_get_geometry(m, &r);
      const int s = gdk_monitor_get_scale_factor(m);
      const char* model = gdk_monitor_get_model(m);
      return Monitor{model != nullptr ? model : "",
                     {std::int64_t{r.width} * s, std::int64_t{r.height} * s},
                     {std::int64_t{r.x} * s, std::int64_t{r.y} * s},
                     static_cast<double>(s)};
    };
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      state.monitors.push_back(monitor_of(gdk_display_get_monitor(display, i)));
    }
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) {
      state.primary_monitor = monitor_of(primary);
    } else if (!state.monitors.empty()) {
      state.primary_monitor = state.monitors.front();
    }
    if (gdk != nullptr) {
      if (GdkMonitor* current = gdk_display_get_monitor_at_window(display, gdk)) {
        state.current_monitor = monitor_of(current);
      }
    }
  }
  if (has_part(parts, WindowParts::kCursor) && gdk != nullptr) {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr) {
      int cx = 0, cy = 0;
      gdk_device_get_position(pointer, nullptr, &cx, &cy);
      state.cursor = {std::int64_t{cx} * scale, std::int64_t{cy} * scale};
    }
  }
  return state;
}

void GtkBackend::toggle_maximize(std::string_view window_label) {
  auto* record = find(window_label);
  if (record == nullptr) return;
  if (gtk_window_is_maximized(GTK_WINDOW(record->window))) {
    gtk_window_unmaximize(GTK_WINDOW(record->window));
  } else if (record->maximizable) {
    gtk_window_maximize(GTK_WINDOW(record->window));
  }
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

// ---- menus ----

guint keyval_of(const std::string& key) {
  static const std::map<std::string, guint, std::less<>> kNamed = {
      {"Space", GDK_KEY_space},    {"Enter", GDK_KEY_Return},        {"Tab", GDK_KEY_Tab},
      {"Escape", GDK_KEY_Escape},  {"Backspace", GDK_KEY_BackSpace}, {"Delete", GDK_KEY_Delete},
      {"Insert", GDK_KEY_Insert},  {"Home", GDK_KEY_Home},           {"End", GDK_KEY_End},
      {"PageUp", GDK_KEY_Page_Up}, {"PageDown", GDK_KEY_Page_Down},  {"Up", GDK_KEY_Up},
      {"Down", GDK_KEY_Down},      {"Left", GDK_KEY_Left},           {"Right", GDK_KEY_Right},
      {"Plus", GDK_KEY_plus},      {"Minus", GDK_KEY_minus},
  };
  if (auto it = kNamed.find(key); it != kNamed.end()) return it->second;
  if (key.size() == 1) {
    return gdk_unicode_to_keyval(
        static_cast<guint32>(std::tolower(static_cast<unsigned char>(key[0]))));
  }
  return gdk_keyval_from_name(key.c_str());  // F1...F24
}

// Runs the function when the menu item is activated; the item owns the function.
void on_activate(GtkWidget* item, std::function<void()> action) {
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
      }),
      new std::function<void()>(std::move(action)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags{});
}

// The predefined items the window shell acts on; the others are left out of shown menus.
constexpr std::string_view kShownPredefined[] = {
    "Copy",     "Cut",      "Paste",      "SelectAll",   "Undo", "Redo",
    "Minimize", "Maximize", "Fullscreen", "CloseWindow", "Quit", "About"};

void GtkBackend::run_predefined(const std::string& window_label, const std::string& item) {
  auto* record = find(window_label);
  if (record == nullptr) return;
  GtkWindow* w = GTK_WINDOW(record->window);
  const std::pair<std::string_view, const char*> editing[] = {
      {"Copy", WEBKIT_EDITING_COMMAND_COPY},   {"Cut", WEBKIT_EDITING_COMMAND_CUT},
      {"Paste", WEBKIT_EDITING_COMMAND_PASTE}, {"SelectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL},
      {"Undo", WEBKIT_EDITING_COMMAND_UNDO},   {"Redo", WEBKIT_EDITING_COMMAND_REDO},
  };
  for (const auto& [name, command] : editing) {
    if (item == name) {
      webkit_web_view_execute_editing_command(record->view, command);
      return;
    }
  }
  if (item == "Minimize") {
    gtk_window_iconify(w);
  } else if (item == "Maximize") {
    toggle_maximize(window_label);
  } else if (item == "Fullscreen") {
    GdkWindow* gdk = gtk_widget_get_window(record->window);
    if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
      gtk_window_unfullscreen(w);
    } else {
      gtk_window_fullscreen(w);
    }
  } else if (item == "CloseWindow") {
    if (record->closable) gtk_window_close(w);
  } else if (item == "Quit") {
    gtk_main_quit();
  } else if (item == "About" && app_ != nullptr) {
    const std::string version = app_->package().version.to_string();
    gtk_show_about_dialog(w, "program-name", app_->package().name.c_str(), "version",
                          version.c_str(), nullptr);
  }
}

void GtkBackend::fill_menu(GtkMenuShell* shell, const std::vector<MenuEntry>& items,
                           const std::string& window_label, GtkAccelGroup* accel) {
  for (const auto& entry : items) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case MenuEntry::Kind::kPredefined:
        if (entry.predefined == "Separator") {
          item = gtk_separator_menu_item_new();
        } else if (std::ranges::find(kShownPredefined, entry.predefined) !=
                   std::end(kShownPredefined)) {
          item = gtk_menu_item_new_with_label(entry.text.c_str());
          on_activate(item, [this, window_label, name = entry.predefined] {
            run_predefined(window_label, name);
          });
        }
        break;
      case MenuEntry::Kind::kSubmenu: {
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        GtkWidget* submenu = gtk_menu_new();
        if (accel != nullptr) gtk_menu_set_accel_group(GTK_MENU(submenu), accel);
        fill_menu(GTK_MENU_SHELL(submenu), entry.items, window_label, accel);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
        break;
      }
      case MenuEntry::Kind::kCheck:
        item = gtk_check_menu_item_new_with_label(entry.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
        break;
      case MenuEntry::Kind::kIcon:
        if (!entry.icon_rgba.empty()) {
          item = gtk_menu_item_new();
          GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
          GdkPixbuf* full = gdk_pixbuf_new_from_data(
              entry.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
              static_cast<int>(entry.icon_width), static_cast<int>(entry.icon_height),
              static_cast<int>(entry.icon_width * 4), nullptr, nullptr);
          // The scaled copy owns its pixels; the snapshot's go with the entry.
          GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 16, 16, GDK_INTERP_BILINEAR);
          g_object_unref(full);
          gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_pixbuf(small), FALSE, FALSE, 0);
          g_object_unref(small);
          GtkWidget* label = gtk_accel_label_new(entry.text.c_str());
          gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
          gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
          gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
          gtk_container_add(GTK_CONTAINER(item), row);
        } else {
          item = gtk_menu_item_new_with_label(entry.text.c_str());
        }
        break;
      case MenuEntry::Kind::kItem:
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        break;
    }
    if (item == nullptr) continue;
    gtk_widget_set_sensitive(item, entry.enabled);
    if (entry.accelerator && accel != nullptr) {
      const auto& a = *entry.accelerator;
      const auto mods = static_cast<GdkModifierType>(
          (a.control ? GDK_CONTROL_MASK : 0) | (a.shift ? GDK_SHIFT_MASK : 0) |
          (a.alt ? GDK_MOD1_MASK : 0) | (a.super ? GDK_SUPER_MASK : 0));
      if (const guint key = keyval_of(a.key); key != 0 && key != GDK_KEY_VoidSymbol) {
        gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      }
    }
    if (entry.activate) on_activate(item, entry.activate);
    gtk_menu_shell_append(shell, item);
  }
}

std::expected<void, std::string> GtkBackend::set_window_menu(
    std::string_view window_label, const std::optional<std::vector<MenuEntry>>& menu) {
  auto* record = find(window_label);
  if (record == nullptr) return std::unexpected("window not found");
  if (record->menubar != nullptr) {
    gtk_widget_destroy(record->menubar);
    record->menubar = nullptr;
  }
  if (record->accel != nullptr) {
    gtk_window_remove_accel_group(GTK_WINDOW(record->window), record->accel);
    g_object_unref(record->accel);
    record->accel = nullptr;
  }
  if (!menu) return {};
  record->accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(record->window), record->accel);
  record->menubar = gtk_menu_bar_new();
  fill_menu(GTK_MENU_SHELL(record->menubar), *menu, record->label, record->accel);
  gtk_box_pack_start(GTK_BOX(record->box), record->menubar, FALSE, FALSE, 0);
  gtk_widget_show_all(record->menubar);
  return {};
}

std::expected<void, std::string> GtkBackend::popup_menu(std::string_view window_label,
                                                        const std::vector<MenuEntry>& menu,
                                                        std::optional<Position> at) {
  auto* record = find(window_label);
  if (record == nullptr) return std::unexpected("window not found");
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(record->view));
  if (gdk == nullptr) return std::unexpected("the window is not shown");
  if (record->popup != nullptr) gtk_widget_destroy(record->popup);
  // Attached to the web view, the pop-up goes with it.
  record->popup = gtk_menu_new();
  gtk_menu_attach_to_widget(GTK_MENU(record->popup), GTK_WIDGET(record->view), nullptr);
  fill_menu(GTK_MENU_SHELL(record->popup), menu, record->label, nullptr);
  gtk_widget_show_all(record->popup);
  if (at) {
    const GdkRectangle rect{static_cast<int>(at->x), static_cast<int>(at->y), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(record->popup), gdk, &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(record->popup), nullptr);
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<Backend>, std::string> make_gtk_backend(GtkOptions options) {
  // WM_CLASS is the program name and class; GTK sets the class from the name (capitalised) when
  // it starts, so the class is given after.
  if (!options.application_id.empty()) g_set_prgname(options.application_id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open display");
  if (!options.application_id.empty()) gdk_set_program_class(options.application_id.c_str());
  return std::make_unique<GtkBackend>(std::move(options));
}

}  // namespace dovra::shell
