// The windows: each one made from its settings with its web view, the state the window service
// reads, maximising, and what closing one does.
#include <cstdint>
#include <string>

#include "shell/gtk/gtk_private.hpp"
#include "shell/gtk/offline_page.hpp"

namespace dovra::shell::gtk {

namespace {

// The window and the view show the colour (CSS text) from their first frame until a page
// paints, and the engine fills a page that has no background of its own with it.
void show_background(GtkWidget* window, WebKitWebView* view, const std::string& colour) {
  GdkRGBA background{};
  // A colour that is empty or that GDK cannot parse leaves the defaults in place. The check also
  // comes before the text is pasted into the CSS rule below.
  if (colour.empty() || !gdk_rgba_parse(&background, colour.c_str())) return;
  webkit_web_view_set_background_color(view, &background);
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  const std::string rule = "window { background-color: " + colour + "; }";
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // GTK leaves its windows without a window-system background, so between the mapping and
  // GTK's first frame the window system would show whatever was there (black under X). The
  // colour as the native windows' own background closes that gap.
  for (GtkWidget* widget : {window, GTK_WIDGET(view)}) {
    // Each widget gets its own heap copy of the colour, because the local one is gone by the time
    // the widget is realized; the closure frees the copy when the handler goes away. The handler
    // runs after GTK's own realize handler, which is what creates the native window.
    g_signal_connect_data(
        widget, "realize", G_CALLBACK(+[](GtkWidget* realized, gpointer data) {
          // A widget without a native window of its own would hand back its parent's, so it is
          // skipped.
          if (!gtk_widget_get_has_window(realized)) return;
          G_GNUC_BEGIN_IGNORE_DEPRECATIONS
          gdk_window_set_background_rgba(gtk_widget_get_window(realized),
                                         static_cast<const GdkRGBA*>(data));
          G_GNUC_END_IGNORE_DEPRECATIONS
        }),
        gdk_rgba_copy(&background),
        [](gpointer data, GClosure*) { gdk_rgba_free(static_cast<GdkRGBA*>(data)); },
        G_CONNECT_AFTER);
  }
}

// Runs before the window is shown, so the size, position and hints already hold when it is first
// mapped. Fractional sizes and coordinates are cut to whole units.
void apply_settings(GtkWindow* w, const WindowSettings& settings) {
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
  // A position needs both coordinates; one alone is ignored.
  if (settings.x && settings.y)
    gtk_window_move(w, static_cast<int>(*settings.x), static_cast<int>(*settings.y));
  if (settings.min_width || settings.min_height || settings.max_width || settings.max_height) {
    GdkGeometry geometry{};
    int hints = 0;
    // The hint flags tell GTK which fields of the geometry count, so a zero maximum is not read
    // when only a minimum is set. Within a pair the missing side gets a neutral value: a maximum
    // width of 800 alone gives 800 by 32767, and a minimum height of 300 alone gives 0 by 300.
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
}

// The pixels are four bytes each with no padding between rows, so a 32 pixel wide icon has rows of
// 128 bytes, and the buffer has to hold width * height * 4 bytes.
void set_icon(GtkWindow* w, const IconImage& icon) {
  if (icon.rgba.empty()) return;
  // The pixbuf reads the icon's pixels in place; the window keeps a copy of its own.
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
  gtk_window_set_icon(w, pixbuf.get());
}

}  // namespace

// Builds the view first, then the window around it, then the record and the signal handlers, and
// starts the first load only when all of these are in place. The view's creation is the one step
// that reports failure, and it comes before the window exists, so an error leaves no half-made
// window behind.
std::expected<void, std::string> GtkBackend::create_window(App& app,
                                                           const WindowSettings& settings) {
  // on_message and on_request turn requests away while this is null, so it is set before any page
  // can ask.
  app_ = &app;
  auto made = new_web_view(app, settings);
  if (!made) return std::unexpected(made.error());
  WebKitWebView* view = *made;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  // Has to come before the window is shown: the handlers it connects act on realize.
  show_background(window, view, options_.background);
  apply_settings(w, settings);
  set_icon(w, app.context().default_window_icon);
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
  // The record is stored before the first load because on_message finds the window by searching
  // these records for the view. Its window, view and box are plain pointers that hold no
  // reference.
  windows_.insert_or_assign(settings.label, std::move(record));
  // on_destroy gets only the widget and the backend, so the window carries a copy of its label,
  // freed with the window.
  g_object_set_data_full(G_OBJECT(window), "dovra-label", g_strdup(settings.label.c_str()), g_free);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  // TRUE stops GTK's default handler, which would destroy the window. The flag travels inside the
  // pointer itself, so there is nothing to free, and it stays as it was at creation.
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer closable) -> gboolean {
                     return GPOINTER_TO_INT(closable) ? FALSE : TRUE;
                   }),
                   GINT_TO_POINTER(settings.closable ? 1 : 0));
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_message), this);
  // A new document in the main frame: what the old one registered goes with it.
  struct Replaced {
    // The handler's data outlives this call on the heap; the closure's notify deletes it when the
    // handler is disconnected or the view goes.
    App* app;
    std::string label;
  };
  g_signal_connect_data(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // Until the commit the old document is still the current one, so a load that fails earlier
        // drops nothing.
        if (event != WEBKIT_LOAD_COMMITTED) return;
        const auto* replaced = static_cast<Replaced*>(data);
        // The caller is C code in GLib, which a C++ exception must not unwind through.
        try {  // nothing thrown leaves the signal
          replaced->app->document_replaced(replaced->label);
        } catch (...) {
        }
      }),
      new Replaced{&app, settings.label},
      +[](gpointer data, GClosure*) { delete static_cast<Replaced*>(data); }, GConnectFlags{});
  // The parts that watch the view are attached before load_first_page, so they see the first load
  // from its start.
  hooks_->view_created(app, view);
  attach_offline_page(view, options_.background);
  connect_reload_keys(window, view);
  connect_recovery(view);

  // The window and its web view go by the same label.
  app.add_webview(settings.label, settings.label);
  load_first_page(view, app, settings.url);
  // A window made hidden is not maximized, made fullscreen or presented here, even when its
  // settings ask for it.
  if (settings.visible) {
    gtk_widget_show_all(window);
    if (settings.maximized) gtk_window_maximize(w);
    if (settings.fullscreen) gtk_window_fullscreen(w);
    if (settings.focus) gtk_window_present(w);
  }
  return {};
}

// Undoes create_window's bookkeeping: closes the page channels, drops the record, then tells the
// app. The label is copied first and that copy serves all three steps.
void GtkBackend::on_destroy(GtkWidget* widget, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "dovra-label"));
  if (label != nullptr) {
    std::string name(label);
    if (auto* record = backend->find(name)) {
      // Answers still on their way from the bridge hold only weak pointers to these endpoints, so
      // they do not keep them alive.
      for (auto& channel : record->channels) channel->close();
    }
    backend->windows_.erase(name);
    if (backend->app_ != nullptr) backend->app_->remove_webview(name);
  }
  // The last window has closed: the application never refuses to exit.
  if (backend->windows_.empty()) gtk_main_quit();
}

// Gives nothing for an unknown label. Sizes and positions are GTK's logical units times the scale
// factor: at scale 2, a window of 800 by 600 is reported as 1600 by 1200. Parts that were not
// asked for keep the state's defaults.
std::optional<WindowState> GtkBackend::window_state(std::string_view window_label,
                                                    WindowParts parts) {
  auto* record = find(window_label);
  if (record == nullptr) return std::nullopt;
  GtkWindow* w = GTK_WINDOW(record->window);
  // Null until the window is realized, as with one created hidden; the parts that need it are then
  // skipped.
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
  // A window that cannot be resized is reported as not maximizable, whatever its setting.
  state.maximizable = record->maximizable && state.resizable;
  state.minimizable = record->minimizable;
  state.closable = gtk_window_get_deletable(w);
  // This is the widget's shown flag, which stays set while the window is minimized.
  state.visible = gtk_widget_get_visible(record->window);
  state.enabled = gtk_widget_get_sensitive(record->window);
  gboolean dark = FALSE;
  // The theme is read from the application's dark preference, not from the name of the GTK theme.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  state.theme = dark ? Theme::kDark : Theme::kLight;

  // Positions and frames are asked of the window system, one round trip each.
  if (has_part(parts, WindowParts::kGeometry)) {
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(w, &width, &height);
    state.inner_size = {std::int64_t{width} * scale, std::int64_t{height} * scale};
    // Without a native window there is no frame to measure, so outer and inner values stay equal.
    state.outer_size = state.inner_size;
    gtk_window_get_position(w, &x, &y);
    state.outer_position = {std::int64_t{x} * scale, std::int64_t{y} * scale};
    state.inner_position = state.outer_position;
    if (gdk != nullptr) {
      GdkRectangle frame{};
      // The frame includes the window manager's decorations, while the origin below is the corner
      // of the content. With a frame at y 100, a title bar of 30 and scale 2, the outer y is 200
      // and the inner y 260.
      gdk_window_get_frame_extents(gdk, &frame);
      state.outer_size = {std::int64_t{frame.width} * scale, std::int64_t{frame.height} * scale};
      state.outer_position = {std::int64_t{frame.x} * scale, std::int64_t{frame.y} * scale};
      int ox = 0, oy = 0;
      gdk_window_get_origin(gdk, &ox, &oy);
      state.inner_position = {std::int64_t{ox} * scale, std::int64_t{oy} * scale};
    }
    GtkAllocation allocation{};
    // The box has no native window of its own, so the view's allocation is relative to the
    // top-level window.
    gtk_widget_get_allocation(GTK_WIDGET(record->view), &allocation);
    state.webview_position = {std::int64_t{allocation.x} * scale,
                              std::int64_t{allocation.y} * scale};
    state.webview_size = {std::int64_t{allocation.width} * scale,
                          std::int64_t{allocation.height} * scale};
  }

  GdkDisplay* display = gtk_widget_get_display(record->window);
  if (has_part(parts, WindowParts::kMonitors)) {
    // Uses the monitor's own scale, which can differ from the window's: 1920 by 1080 at scale 2
    // becomes 3840 by 2160.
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
    // Wayland names no primary monitor; the first in the list then stands in, and with no monitors
    // the field stays unset.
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
    // A seat may be missing or have no pointer, as on a touch-only machine; the cursor then stays
    // unset.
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
  // Restoring is open to any window; only maximizing depends on the setting, so a window maximized
  // by other means can still be brought back.
  if (gtk_window_is_maximized(GTK_WINDOW(record->window))) {
    gtk_window_unmaximize(GTK_WINDOW(record->window));
  } else if (record->maximizable) {
    gtk_window_maximize(GTK_WINDOW(record->window));
  }
}

}  // namespace dovra::shell::gtk
