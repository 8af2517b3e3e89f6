// The asset protocol in WebKitGTK: its pages come from the application's embedded assets, read
// by the scheme handler, or handed to the web process with the load for a view's first page.
#include <gio/gio.h>

#include <string>

#include "shell/asset_server.hpp"
#include "shell/gtk/gtk_private.hpp"

namespace dovra::shell::gtk {

namespace {

// The bytes of a page's body, which they keep until the engine lets them go.
GBytesPtr bytes_of(std::string body) {
  auto* held = new std::string(std::move(body));
  return GBytesPtr(g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held));
}

void serve_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  auto served = serve_asset(app->context().assets, webkit_uri_scheme_request_get_path(request));
  if (!served) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const auto size = static_cast<gint64>(served->body.size());
  const auto bytes = bytes_of(std::move(served->body));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  webkit_uri_scheme_request_finish(request, stream.get(), size, served->mime_type.c_str());
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, App& app) {
  webkit_web_context_register_uri_scheme(context, std::string(kAssetProtocol).c_str(),
                                         serve_asset_request, &app, nullptr);
  // Pages of the asset scheme are as secure as https ones.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), std::string(kAssetProtocol).c_str());
}

void load_first_page(WebKitWebView* view, App& app, const std::string& path) {
  // The first page goes to the web process with the load, at its address of the asset origin:
  // the same bytes the scheme handler would serve for that address, without the round trip from
  // the web process back to this one before the page can be parsed. Later requests of the
  // origin (a reload, the page's own resources) go to the scheme handler.
  const std::string first = std::string(kAssetProtocol) + "://localhost/" + path;
  if (auto page = serve_asset(app.context().assets, "/" + path)) {
    const auto bytes = bytes_of(std::move(page->body));
    webkit_web_view_load_bytes(view, bytes.get(), page->mime_type.c_str(), nullptr, first.c_str());
  } else {
    webkit_web_view_load_uri(view, first.c_str());
  }
}

}  // namespace dovra::shell::gtk
