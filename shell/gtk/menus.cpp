// The menus of the GTK windows: a window menu as a menu bar above the web view, with its key
// combinations in an accelerator group of the window; a pop-up menu attached to the web view;
// the predefined items, which act on the view or the window.
#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/accelerator.hpp"
#include "shell/gtk/gtk_private.hpp"
#include "shell/predefined_items.hpp"

namespace dovra::shell::gtk {

namespace {

// The key an accelerator names (its canonical form, parse_accelerator), or 0 / GDK_KEY_VoidSymbol.
guint keyval_of(const std::string& key) {
  // Named keys are tried first, so a name in that table wins over the single-character and
  // GDK-name readings below.
  if (const NamedKey* named = find_named_key(key)) {
    return gdk_keyval_from_name(std::string(named->keysym).c_str());
  }
  if (key.size() == 1) {
    // Letters are looked up in lower case, because Shift travels separately in the modifier mask:
    // "R" gives the keyval of r. The cast to unsigned char keeps tolower defined for bytes above
    // 127.
    return gdk_unicode_to_keyval(
        static_cast<guint32>(std::tolower(static_cast<unsigned char>(key[0]))));
  }
  return gdk_keyval_from_name(key.c_str());  // F1...F24
}

// Runs the function when the menu item is activated; the item owns the function.
void on_activate(GtkWidget* item, std::function<void()> action) {
  // The function is copied to the heap because it must outlive this call. GLib runs the deleter
  // when the handler is disconnected, at the latest when the item is finalised.
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
      }),
      new std::function<void()>(std::move(action)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags{});
}

}  // namespace

// Acts on the window that has the label when the item is chosen, not when the menu was built, so
// an item whose window is no longer recorded does nothing. Editing commands go to the web view,
// the rest to the window or the program; an unknown name falls through without effect.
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
    // The item is a toggle, decided by the state GDK reports now. A window not yet realised has no
    // GdkWindow and counts as not fullscreen.
    GdkWindow* gdk = gtk_widget_get_window(record->window);
    if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
      gtk_window_unfullscreen(w);
    } else {
      gtk_window_fullscreen(w);
    }
  } else if (item == "CloseWindow") {
    // gtk_window_close goes through the window's delete-event, as the title bar's button does, so
    // handlers of that event still get their say; destroying the window here would bypass them.
    if (record->closable) gtk_window_close(w);
  } else if (item == "Quit") {
    // Ends gtk_main, after which run does its cleanup and returns the exit status.
    gtk_main_quit();
  } else if (item == "About" && app_ != nullptr) {
    // The string is kept in a local because the dialog call takes a bare pointer into it. app_ is
    // null until run has been entered.
    const std::string version = app_->package().version.to_string();
    gtk_show_about_dialog(w, "program-name", app_->package().name.c_str(), "version",
                          version.c_str(), nullptr);
  }
}

// Appends one widget for each entry to the shell and calls itself for submenus, passing the same
// label and accelerator group down. A null accel, as pop-up menus pass, means that no key
// combination is registered or shown. Predefined entries that are neither a separator nor in
// kShownPredefined are left out.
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
          // The label and name are captured by value: the entries belong to the caller and may be
          // gone when the item is chosen.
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
        // Set before the entry's action is connected further down: changing the state of a check
        // item emits "activate", which would otherwise run the action while the menu is being
        // built.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
        break;
      case MenuEntry::Kind::kIcon:
        if (!entry.icon_rgba.empty()) {
          item = gtk_menu_item_new();
          GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
          // Wraps the entry's RGBA bytes without copying them. Rows are taken as tightly packed at
          // 4 bytes a pixel, so an icon 32 pixels wide has a row stride of 128.
          const GObjectPtr<GdkPixbuf> full(gdk_pixbuf_new_from_data(
              entry.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
              static_cast<int>(entry.icon_width), static_cast<int>(entry.icon_height),
              static_cast<int>(entry.icon_width * 4), nullptr, nullptr));
          // The scaled copy owns its pixels; the snapshot's go with the entry.
          const GObjectPtr<GdkPixbuf> small(
              gdk_pixbuf_scale_simple(full.get(), 16, 16, GDK_INTERP_BILINEAR));
          // The image takes its own reference to the pixbuf, so small may let go of its one at the
          // end of the block.
          gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_pixbuf(small.get()), FALSE, FALSE, 0);
          // An item with a child of its own gets no label from GTK. This one is tied to the item
          // so that it shows the item's key combination, as the ready-made labels do.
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
      // The masks are combined and matched together with the key: Ctrl+Shift+R becomes
      // GDK_CONTROL_MASK | GDK_SHIFT_MASK with the keyval of r. Alt is GDK's MOD1.
      const auto mods = static_cast<GdkModifierType>(
          (a.control ? GDK_CONTROL_MASK : 0) | (a.shift ? GDK_SHIFT_MASK : 0) |
          (a.alt ? GDK_MOD1_MASK : 0) | (a.super ? GDK_SUPER_MASK : 0));
      // A key GDK does not know leaves the item usable by pointer, just without a combination.
      if (const guint key = keyval_of(a.key); key != 0 && key != GDK_KEY_VoidSymbol) {
        gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      }
    }
    if (entry.activate) on_activate(item, entry.activate);
    gtk_menu_shell_append(shell, item);
  }
}

// Replaces the whole menu: the old bar and its accelerator group go first, then new ones are
// built. nullopt stops after the removal, whereas an empty list still makes a bar, with nothing in
// it.
std::expected<void, std::string> GtkBackend::set_window_menu(
    std::string_view window_label, const std::optional<std::vector<MenuEntry>>& menu) {
  auto* record = find(window_label);
  if (record == nullptr) return std::unexpected("window not found");
  if (record->menubar != nullptr) {
    gtk_widget_destroy(record->menubar);
    record->menubar = nullptr;
  }
  // The group is taken off the window before the reference is dropped, so the old menu's
  // combinations stop working with it.
  if (record->accel) {
    gtk_window_remove_accel_group(GTK_WINDOW(record->window), record->accel.get());
    record->accel.reset();
  }
  if (!menu) return {};
  // A fresh group for each menu, added to the window because GTK looks up key presses in the
  // window's groups.
  record->accel.reset(gtk_accel_group_new());
  gtk_window_add_accel_group(GTK_WINDOW(record->window), record->accel.get());
  record->menubar = gtk_menu_bar_new();
  fill_menu(GTK_MENU_SHELL(record->menubar), *menu, record->label, record->accel.get());
  gtk_box_pack_start(GTK_BOX(record->box), record->menubar, FALSE, FALSE, 0);
  // GTK 3 widgets start hidden, and the window may already be on screen, so the new bar has to be
  // shown here.
  gtk_widget_show_all(record->menubar);
  return {};
}

std::expected<void, std::string> GtkBackend::popup_menu(std::string_view window_label,
                                                        const std::vector<MenuEntry>& menu,
                                                        std::optional<Position> at) {
  auto* record = find(window_label);
  if (record == nullptr) return std::unexpected("window not found");
  // A view that is not realised has no GdkWindow, and the pop-up would have nothing to be placed
  // against. This is checked before the previous pop-up is destroyed, so a refused call changes
  // nothing.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(record->view));
  if (gdk == nullptr) return std::unexpected("the window is not shown");
  // A pop-up is kept after it closes and is destroyed here when the next one replaces it.
  if (record->popup != nullptr) gtk_widget_destroy(record->popup);
  // Attached to the web view, the pop-up goes with it.
  record->popup = gtk_menu_new();
  gtk_menu_attach_to_widget(GTK_MENU(record->popup), GTK_WIDGET(record->view), nullptr);
  fill_menu(GTK_MENU_SHELL(record->popup), menu, record->label, nullptr);
  gtk_widget_show_all(record->popup);
  if (at) {
    // A rectangle of one pixel stands for the point, in the coordinates of the view's window. The
    // menu's top left corner is put on the rectangle's top left corner.
    const GdkRectangle rect{static_cast<int>(at->x), static_cast<int>(at->y), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(record->popup), gdk, &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(record->popup), nullptr);
  }
  return {};
}

}  // namespace dovra::shell::gtk
