// The offline page in a WebKitGTK view: when the main frame's load of a web page fails, the view
// shows the page of shell/offline/ as that address's error page and tries again by itself
// (growing waits, and at once when the system reports the network back); F5 and Ctrl+R load the
// page again.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace dovra::shell::gtk {

// Watches the view's loads for the rest of its life. `background` is the page's CSS colour.
void attach_offline_page(WebKitWebView* view, const std::string& background);

// Loads the view's page again: the failed address when the offline page is shown, else a reload.
void reload(WebKitWebView* view);

// F5 and Ctrl+R in the window reload the view.
void connect_reload_keys(GtkWidget* window, WebKitWebView* view);

// A web process that ends (a crash, or too much memory) would leave the view blank for good: the
// view loads its page again in a new web process (the address the offline page stands for when
// that is shown). Meanwhile it shows the placeholder's colour, the view's background.
void connect_recovery(WebKitWebView* view);

}  // namespace dovra::shell::gtk
