/*
 * Puts a page of the shell's own in place of a web address that failed to load, and retries the
 * address by timer or when the network returns. One OfflinePage hangs on each attached web view
 * and follows its load signals: a failure leads to show, which loads the page and may start the
 * timer, and the next real page that commits clears the failure. The reload keys and the recovery
 * from a lost web process go through the same object, so both aim at the failed address while the
 * page stands for it.
 */
#include "shell/gtk/offline_page.hpp"

#include <chrono>
#include <optional>
#include <string_view>

#include "shell/offline/offline.hpp"

namespace dovra::shell::gtk {

namespace {

constexpr const char* kDataKey = "dovra-offline-page";
constexpr const char* kShownKey = "dovra-shown-address";

// The state turns on failed_uri_ and page_pending_. The first stays set from a failure until a
// real page commits, through retries too; the second tells the offline page's own load events from
// those of other loads.
class OfflinePage {
 public:
  // The handlers carry this object as their data and are not disconnected in the destructor, so it
  // must live as long as the view; attach_offline_page gives it to the view for that reason.
  OfflinePage(WebKitWebView* view, std::string background)
      : view_(view), background_(std::move(background)) {
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  }
  // The timer and the process-wide network monitor can both outlive the view, and either would
  // call into a freed object.
  ~OfflinePage() {
    cancel_retry();
    if (monitor_ != nullptr) g_signal_handler_disconnect(monitor_, monitor_handler_);
  }
  OfflinePage(const OfflinePage&) = delete;
  OfflinePage& operator=(const OfflinePage&) = delete;

  // Whether the page stands for a failed address now.
  bool shown() const { return !failed_uri_.empty(); }

  void reload() {
    if (!failed_uri_.empty()) {
      retry_now();
    } else {
      webkit_web_view_reload(view_);
    }
  }

 private:
  // The network monitor is made at the first failure: start-up does not pay for it.
  GNetworkMonitor* monitor() {
    if (monitor_ == nullptr) {
      // The default monitor is shared and not owned here, so only the handler is given back later,
      // never a reference.
      monitor_ = g_network_monitor_get_default();
      monitor_handler_ =
          g_signal_connect(monitor_, "network-changed", G_CALLBACK(on_network_changed), this);
    }
    return monitor_;
  }

  // Loads the offline page under the failed address, so the view goes on reporting that address.
  // page_pending_ is set before the load starts; otherwise the page's own commit would pass for a
  // recovery and clear failed_uri_.
  void show(const char* uri, offline::Failure failure, unsigned certificate_flags) {
    cancel_retry();
    failed_uri_ = uri;
    page_pending_ = true;
    retrying_ = offline::retries_by_itself(failure);
    const std::string html = offline::page(failure, failed_uri_, background_, certificate_flags);
    webkit_web_view_load_alternate_html(view_, html.c_str(), failed_uri_.c_str(),
                                        failed_uri_.c_str());
    if (retrying_) {
      // Successive failures take successive waits from backoff_, which starts over once a real
      // page has committed.
      const auto wait = std::chrono::milliseconds(backoff_.next());
      retry_source_ = g_timeout_add_full(
          G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
          [](gpointer self) -> gboolean {
            auto* page = static_cast<OfflinePage*>(self);
            // The source ends by itself on return, so its id is forgotten first and cancel_retry,
            // called by retry_now, finds nothing to remove.
            page->retry_source_ = 0;
            page->retry_now();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
    }
  }

  // Clears page_pending_ so that the commit to come counts as a real page. failed_uri_ is kept: if
  // this try fails as well, show runs again with the next wait.
  void retry_now() {
    cancel_retry();
    page_pending_ = false;
    const std::string uri = failed_uri_;
    webkit_web_view_load_uri(view_, uri.c_str());
  }

  void cancel_retry() {
    if (retry_source_ != 0) g_source_remove(retry_source_);
    retry_source_ = 0;
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error,
                                 gpointer self) {
    auto* page = static_cast<OfflinePage*>(self);
    const std::string_view address = uri != nullptr ? uri : "";
    // Returning FALSE leaves the failure to WebKit's own error handling; TRUE further down says
    // that the offline page has taken its place.
    if (error == nullptr || !offline::is_web_address(address)) {
      return FALSE;
    }
    const char* domain = g_quark_to_string(error->domain);
    auto failure = offline::classify(domain, error->code);
    if (!failure) return FALSE;  // cancelled, refused by policy...: the engine's own handling
    // Asked only after the error has been classified, so a cancelled load does not create the
    // monitor. With no network, the error is classified again with that knowledge.
    if (!g_network_monitor_get_network_available(page->monitor())) {
      failure = offline::classify(domain, error->code, false);
    }
    page->show(uri, *failure, 0);
    return TRUE;
  }

  // Certificate errors come by their own signal and skip classify. Their flags are handed to the
  // page; the view does not go on to the address.
  static gboolean on_tls_errors(WebKitWebView*, const char* uri, GTlsCertificate*,
                                GTlsCertificateFlags errors, gpointer self) {
    static_cast<OfflinePage*>(self)->show(uri, offline::Failure::kInsecure,
                                          static_cast<unsigned>(errors));
    return TRUE;
  }

  // After a failure, the offline page's start is ignored and its commit only clears page_pending_,
  // leaving the timer running. A retry then starts with the flag clear, and its commit resets
  // everything.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* page = static_cast<OfflinePage*>(self);
    if (event == WEBKIT_LOAD_STARTED && !page->page_pending_) {
      // Another load (a retry, a reload, a navigation) decides what is shown next.
      page->cancel_retry();
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      if (page->page_pending_) {
        page->page_pending_ = false;  // the offline page itself
      } else {
        // A page has loaded: the window is back online.
        page->cancel_retry();
        page->failed_uri_.clear();
        page->retrying_ = false;
        page->backoff_.reset();
      }
    }
  }

  // retry_now zeroes retry_source_, so a burst of these signals starts one load, not one for each.
  static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer self) {
    auto* page = static_cast<OfflinePage*>(self);
    // Only while the offline page waits for its next try.
    if (available && page->retrying_ && page->retry_source_ != 0) page->retry_now();
  }

  WebKitWebView* view_;
  std::string background_;
  GNetworkMonitor* monitor_ = nullptr;
  gulong monitor_handler_ = 0;
  offline::Backoff backoff_;
  std::string failed_uri_;     // the address the offline page stands for; empty when not shown
  bool page_pending_ = false;  // the offline page is loading
  bool retrying_ = false;      // the failure is retried by itself
  // GLib source id of the waiting retry; 0 when none waits.
  guint retry_source_ = 0;
};

}  // namespace

// The view owns the OfflinePage and frees it with its other data. Call this once for a view: a
// second call would replace the first object while its signal handlers are still connected.
void attach_offline_page(WebKitWebView* view, const std::string& background) {
  g_object_set_data_full(G_OBJECT(view), kDataKey, new OfflinePage(view, background),
                         [](gpointer page) { delete static_cast<OfflinePage*>(page); });
}

void reload(WebKitWebView* view) {
  if (auto* page = static_cast<OfflinePage*>(g_object_get_data(G_OBJECT(view), kDataKey))) {
    page->reload();
  } else {
    webkit_web_view_reload(view);
  }
}

void connect_reload_keys(GtkWidget* window, WebKitWebView* view) {
  g_signal_connect(window, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer data) -> gboolean {
                     // The mask drops Caps Lock and Num Lock, which would otherwise defeat the
                     // exact comparisons. Ctrl+R with Caps Lock on arrives as GDK_KEY_R and still
                     // matches; Ctrl+Shift+R keeps the Shift bit and does not.
                     const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
                     const bool f5 = event->keyval == GDK_KEY_F5 && modifiers == 0;
                     const bool ctrl_r =
                         (event->keyval == GDK_KEY_r || event->keyval == GDK_KEY_R) &&
                         modifiers == GDK_CONTROL_MASK;
                     if (!f5 && !ctrl_r) return FALSE;
                     reload(WEBKIT_WEB_VIEW(data));
                     // Stops the key press here, before the window passes it to the page.
                     return TRUE;
                   }),
                   view);
}

void connect_recovery(WebKitWebView* view) {
  // The address of the page last shown: the view forgets it with the process it lost.
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* loaded, WebKitLoadEvent event, gpointer) {
                     // Only a commit counts, so an address that was merely tried does not replace
                     // the last one shown.
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     g_object_set_data_full(G_OBJECT(loaded), kShownKey,
                                            g_strdup(webkit_web_view_get_uri(loaded)), g_free);
                   }),
                   nullptr);
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* ended, WebKitWebProcessTerminationReason reason, gpointer) {
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // ours
        // After the signal has returned: the view is still taking stock of the process it lost.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
              auto* lost = WEBKIT_WEB_VIEW(data);
              auto* page = static_cast<OfflinePage*>(g_object_get_data(G_OBJECT(lost), kDataKey));
              const auto* shown =
                  static_cast<const char*>(g_object_get_data(G_OBJECT(lost), kShownKey));
              // A failed address comes first, and goes through the object so that its timer and
              // flags are put in order. With neither address known, nothing is loaded.
              if (page != nullptr && page->shown()) {
                page->reload();  // the address the offline page stands for
              } else if (shown != nullptr && *shown != '\0') {
                webkit_web_view_load_uri(lost, shown);
              }
              return G_SOURCE_REMOVE;
            },
            g_object_ref(ended), g_object_unref);
      }),
      nullptr);
}

}  // namespace dovra::shell::gtk
