// What the files of the WebKitGTK backend share: the backend object, a window's record, the hooks
// a program may add to every web view, and the helpers each file offers the others. Included by
// shell/gtk only.
//
//   gtk_backend.cpp   the backend object, its main loop, make_gtk_backend
//   window.cpp        the windows: making one, its state, closing
//   web_view.cpp      the web context, each web view and its settings, navigation, events
//   asset_scheme.cpp  the asset protocol's pages, from the application's embedded assets
//   page_channel.cpp  the host's end of each page's bridge channel (bridge_channel.hpp)
//   menus.cpp         window menus, pop-up menus and their predefined items
//   test_hooks.cpp    the test program's hooks (PageHooks), linked by dovra-test alone
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/gtk/bridge_channel.hpp"
#include "shell/gtk/glib_ptr.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace dovra::shell::gtk {

// A window of the backend and the web view in it. GTK owns the widgets: the window, once
// destroyed, takes the others with it.
struct WindowRecord {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string label;
  GtkWidget* box = nullptr;  // the menu bar (when there is one) above the web view
  GtkWidget* menubar = nullptr;
  GObjectPtr<GtkAccelGroup> accel;  // the menu bar's key combinations
  GtkWidget* popup = nullptr;
  // The page channels of the view's web processes (a navigation may move the view to another).
  std::vector<std::shared_ptr<bridge_channel::Endpoint>> channels;
  bool closable = true;
  bool maximizable = true;
  bool minimizable = true;
};

// What a program adds to every web view of the backend. The shipped program adds nothing (this
// class as it is); the test program's hooks are in test_hooks.cpp, which only it links.
class PageHooks {
 public:
  virtual ~PageHooks() = default;
  // A web view has been made, its window's own handlers connected, before its first load.
  virtual void view_created(App& app, WebKitWebView* view);
  // Whether the host's navigations (Backend::navigate) are skipped.
  virtual bool navigation_held() const;
};

// The backend with the given hooks into its web views.
std::expected<std::unique_ptr<Backend>, std::string> make_backend(GtkOptions options,
                                                                  std::unique_ptr<PageHooks> hooks);

class GtkBackend final : public Backend {
 public:
  GtkBackend(GtkOptions options, std::unique_ptr<PageHooks> hooks);

  // WebKitGTK hands the shell its schemes, but cannot hand it every request to a host: an
  // http(s)://<name>.localhost page would come from whatever listens on loopback.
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
  WindowRecord* find(std::string_view label);

  // window.cpp
  static void on_destroy(GtkWidget* widget, gpointer self);

  // web_view.cpp
  std::expected<WebKitWebContext*, std::string> context_for(App& app);
  std::expected<WebKitWebView*, std::string> new_web_view(App& app, const WindowSettings& settings);

  // page_channel.cpp
  static gboolean on_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self);
  void on_request(const std::string& label, const std::weak_ptr<bridge_channel::Endpoint>& from,
                  std::string body);

  // menus.cpp
  void fill_menu(GtkMenuShell* shell, const std::vector<MenuEntry>& items,
                 const std::string& window_label, GtkAccelGroup* accel);
  void run_predefined(const std::string& window_label, const std::string& item);

  GtkOptions options_;
  std::unique_ptr<PageHooks> hooks_;
  App* app_ = nullptr;
  GObjectPtr<WebKitWebContext> context_;  // made with the first window
  std::map<std::string, WindowRecord> windows_;
  int exit_status_ = kExitOk;
};

// asset_scheme.cpp

// Serves the asset protocol in the context from the application's embedded assets.
void register_asset_scheme(WebKitWebContext* context, App& app);

// Loads the view's first page, `path` of the asset origin.
void load_first_page(WebKitWebView* view, App& app, const std::string& path);

}  // namespace dovra::shell::gtk
