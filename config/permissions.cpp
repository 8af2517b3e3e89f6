/*
 * Turns a compact catalogue of command names into permission manifests, and turns grants into a
 * table of allowed and denied commands. The permission_manifests function expands each catalogue
 * row into allow and deny permissions plus a default bundle. For every grant, resolve_grants runs
 * a fresh Resolver, which follows references through bundles down to single permissions and writes
 * entries into one shared access table. References are checked only when a grant reaches them, so
 * a misspelled bundle member stays unnoticed until then.
 */
#include "config/permissions.hpp"

#include <algorithm>
#include <ranges>
#include <set>
#include <string_view>

namespace dovra::config {
namespace {

// One manifest of the catalogue: its commands and the members of its default bundle, both as
// space-separated lists.
struct CatalogueEntry {
  std::string_view key;
  // Commands keep their underscores, as in "emit_to", because this spelling ends up in the access
  // table.
  std::string_view commands;
  // Members use the permission spelling, as in "allow-emit-to". One without a colon belongs to
  // this row's own manifest.
  std::string_view default_bundle;
};

// Keys must be unique, since a later row with the same key would be ignored. Where a list runs
// over several literals, each but the last ends in a space; without it the words on either side of
// the break would merge. The "core" row has no commands and only gathers the default bundles of
// the "core:" rows. A command missing from its row's default bundle, such as app_hide, still gets
// its permissions but needs an explicit reference to be granted.
constexpr CatalogueEntry kCatalogue[] = {
    {"core", "",
     "core:path:default core:event:default core:window:default core:webview:default "
     "core:app:default core:image:default core:resources:default core:menu:default "
     "core:tray:default"},
    {"core:app",
     "app_hide app_show bundle_type default_window_icon fetch_data_store_identifiers identifier "
     "name register_listener remove_data_store remove_listener set_app_theme set_dock_visibility "
     "shell_version version",
     "allow-version allow-name allow-shell-version allow-identifier allow-bundle-type "
     "allow-register-listener allow-remove-listener"},
    {"core:event", "emit emit_to listen unlisten",
     "allow-listen allow-unlisten allow-emit allow-emit-to"},
    {"core:image", "from_bytes from_path new rgba size",
     "allow-new allow-from-bytes allow-from-path allow-rgba allow-size"},
    {"core:menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove "
     "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text",
     "allow-new allow-append allow-prepend allow-insert allow-remove allow-remove-at allow-items "
     "allow-get allow-popup allow-create-default allow-set-as-app-menu allow-set-as-window-menu "
     "allow-text allow-set-text allow-is-enabled allow-set-enabled allow-set-accelerator "
     "allow-set-as-windows-menu-for-nsapp allow-set-as-help-menu-for-nsapp allow-is-checked "
     "allow-set-checked allow-set-icon"},
    {"core:path", "basename dirname extname is_absolute join normalize resolve resolve_directory",
     "allow-resolve-directory allow-resolve allow-normalize allow-join allow-dirname "
     "allow-extname allow-basename allow-is-absolute"},
    {"core:resources", "close", "allow-close"},
    {"core:tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
     "allow-new allow-get-by-id allow-remove-by-id allow-set-icon allow-set-menu "
     "allow-set-tooltip allow-set-title allow-set-visible allow-set-temp-dir-path "
     "allow-set-icon-as-template allow-set-show-menu-on-left-click"},
    {"core:webview",
     "clear_all_browsing_data create_webview create_webview_window get_all_webviews "
     "internal_toggle_devtools print reparent set_webview_auto_resize "
     "set_webview_background_color set_webview_focus set_webview_position set_webview_size "
     "set_webview_zoom webview_close webview_hide webview_position webview_show webview_size",
     "allow-get-all-webviews allow-webview-position allow-webview-size "
     "allow-internal-toggle-devtools"},
    {"core:window",
     "available_monitors center close create current_monitor cursor_position destroy "
     "get_all_windows hide inner_position inner_size internal_toggle_maximize is_always_on_top "
     "is_closable is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized "
     "is_minimizable is_minimized is_resizable is_visible maximize minimize monitor_from_point "
     "outer_position outer_size primary_monitor request_user_attention scale_factor "
     "set_always_on_bottom set_always_on_top set_background_color set_badge_count "
     "set_badge_label set_closable set_content_protected set_cursor_grab set_cursor_icon "
     "set_cursor_position set_cursor_visible set_decorations set_effects set_enabled set_focus "
     "set_focusable set_fullscreen set_icon set_ignore_cursor_events set_max_size "
     "set_maximizable set_min_size set_minimizable set_overlay_icon set_position "
     "set_progress_bar set_resizable set_shadow set_simple_fullscreen set_size "
     "set_size_constraints set_skip_taskbar set_theme set_title set_title_bar_style "
     "set_visible_on_all_workspaces show start_dragging start_resize_dragging theme title "
     "toggle_maximize unmaximize unminimize",
     "allow-get-all-windows allow-scale-factor allow-inner-position allow-outer-position "
     "allow-inner-size allow-outer-size allow-is-fullscreen allow-is-minimized allow-is-maximized "
     "allow-is-focused allow-is-decorated allow-is-resizable allow-is-maximizable "
     "allow-is-minimizable allow-is-closable allow-is-visible allow-is-enabled allow-title "
     "allow-current-monitor allow-primary-monitor allow-monitor-from-point "
     "allow-available-monitors allow-cursor-position allow-theme allow-is-always-on-top "
     "allow-internal-toggle-maximize"},
    {"deep-link", "get_current is_registered register unregister", "allow-get-current"},
    {"log", "log", "allow-log"},
    {"store",
     "clear delete entries get get_store has keys length load reload reset save set values",
     "allow-load allow-get-store allow-set allow-get allow-has allow-delete allow-clear "
     "allow-reset allow-keys allow-values allow-entries allow-length allow-reload allow-save"},
    {"updater", "check download download_and_install install",
     "allow-check allow-download allow-install allow-download-and-install"},
};

// An empty list gives no words, which is how the "core" row ends up without permissions.
std::vector<std::string> words(std::string_view list) {
  std::vector<std::string> out;
  for (auto word : std::views::split(list, ' ')) {
    // Two spaces in a row yield an empty piece, which would otherwise become a nameless command or
    // member.
    if (!word.empty()) out.emplace_back(std::string_view(word));
  }
  return out;
}

// Works on its own copy, so the caller still has the underscore form: "get_by_id" gives
// "get-by-id".
std::string kebab(std::string command) {
  std::ranges::replace(command, '_', '-');
  return command;
}

constexpr std::string_view kCorePrefix = "core:";

// Only the prefix with its colon is removed. "core:window" and "set_title" give
// "plugin:window|set_title", while "store" and "get" give "plugin:store|get".
std::string command_name(std::string_view manifest_key, std::string_view command) {
  if (manifest_key.starts_with(kCorePrefix)) manifest_key.remove_prefix(kCorePrefix.size());
  std::string name = "plugin:";
  name.append(manifest_key).append("|").append(command);
  return name;
}

// Walks one grant's permission references and adds its entries to the table.
class Resolver {
 public:
  // Keeps references to all three arguments, so they must outlive the resolver. In resolve_grants
  // it is a temporary that lives for a single call.
  Resolver(const ManifestTable& manifests, const Grant& grant, shell::AccessTable& table)
      : manifests_(manifests), grant_(grant), table_(table) {}

  // Stops at the first reference that fails. Entries added before that stay in the table, so a
  // caller has to discard it on failure.
  std::expected<void, std::string> resolve() {
    for (const auto& reference : grant_.permissions) {
      // Manifest keys can contain a colon themselves, so the split is at the last one:
      // "core:window:allow-title" gives "core:window" and "allow-title".
      auto colon = reference.rfind(':');
      if (colon == std::string::npos) {
        return std::unexpected("permission reference without a manifest key: " + reference);
      }
      if (auto done = visit(reference.substr(0, colon), reference.substr(colon + 1)); !done) {
        return done;
      }
    }
    return {};
  }

 private:
  // Visits the permission or bundle `identifier` of the manifest `key`.
  std::expected<void, std::string> visit(const std::string& key, const std::string& identifier) {
    // The pair is recorded before its members are followed; recording it afterwards would let a
    // bundle that leads back to itself recurse without end.
    if (!visited_.emplace(key, identifier).second) return {};  // already seen: also ends cycles
    auto manifest = manifests_.find(key);
    if (manifest == manifests_.end()) return std::unexpected("unknown permission manifest: " + key);
    const shell::PermissionManifest& m = manifest->second;

    // Permissions are looked up before bundles, so one that shares a bundle's name would hide it.
    if (auto permission = m.permissions.find(identifier); permission != m.permissions.end()) {
      for (const auto& command : permission->second.allowed_commands) {
        add(table_.allowed, command_name(key, command));
      }
      for (const auto& command : permission->second.denied_commands) {
        add(table_.denied, command_name(key, command));
      }
      return {};
    }

    const shell::PermissionBundle* bundle = nullptr;
    // The default bundle has its own field and is matched by the literal name. Without one,
    // "default" is looked up among the other bundles like any other name.
    if (m.default_bundle && identifier == "default") {
      bundle = &*m.default_bundle;
    } else if (auto other = m.other_bundles.find(identifier); other != m.other_bundles.end()) {
      bundle = &other->second;
    }
    if (bundle == nullptr) {
      return std::unexpected("unknown permission " + key + ":" + identifier);
    }
    for (const auto& member : bundle->members) {
      // In the bundle of "core:app", the member "allow-version" stays in that manifest. In the
      // bundle of "core", "core:path:default" moves on to the manifest "core:path".
      auto colon = member.rfind(':');
      auto done = colon == std::string::npos
                      ? visit(key, member)
                      : visit(member.substr(0, colon), member.substr(colon + 1));
      if (!done) return done;
    }
    return {};
  }

  // Adds this grant's entries for one command to the allowed or denied map. The map's address is
  // part of the key, so a command both allowed and denied by a grant is recorded in each.
  void add(std::map<std::string, std::vector<shell::GrantEntry>>& map, const std::string& name) {
    if (!added_.emplace(&map, name).second) return;
    // The name is created in the map even if no entry follows, as happens for a remote grant with
    // an empty URL list.
    auto& entries = map[name];
    auto entry = [&](shell::GrantContext context) {
      entries.push_back(shell::GrantEntry{.context = std::move(context),
                                          .window_patterns = grant_.windows,
                                          .webview_patterns = grant_.webviews,
                                          .scope_id = std::nullopt});
    };
    // A local grant gives one entry with an empty URL pattern and ignores the remote URLs. A
    // remote grant gives one entry per URL, so two URLs mean two entries for each command.
    if (grant_.local) {
      entry({.local = true, .url_pattern = {}});
    } else {
      for (const auto& url : grant_.remote_urls) entry({.local = false, .url_pattern = url});
    }
  }

  const ManifestTable& manifests_;
  const Grant& grant_;
  shell::AccessTable& table_;
  // Both sets last for one grant only, so two grants that reach the same command each add their
  // own entries.
  std::set<std::pair<std::string, std::string>> visited_;
  std::set<std::pair<const void*, std::string>> added_;
};

}  // namespace

// For the command "get_by_id" this makes "allow-get-by-id" and "deny-get-by-id", both holding the
// command with its underscores. Bundle members are copied without checking that they exist.
ManifestTable permission_manifests() {
  ManifestTable table;
  for (const auto& entry : kCatalogue) {
    shell::PermissionManifest manifest;
    for (const auto& command : words(entry.commands)) {
      std::string allow = "allow-" + kebab(command);
      std::string deny = "deny-" + kebab(command);
      // The identifier is stored both as the map key, by which the resolver finds the permission,
      // and inside the permission itself.
      manifest.permissions.emplace(
          allow, shell::Permission{.identifier = allow, .allowed_commands = {command}});
      manifest.permissions.emplace(
          deny, shell::Permission{.identifier = deny, .denied_commands = {command}});
    }
    // Set for every row, so a reference to "default" works with any catalogue key.
    manifest.default_bundle = shell::PermissionBundle{
        .identifier = "default", .description = "", .members = words(entry.default_bundle)};
    table.emplace(std::string(entry.key), std::move(manifest));
  }
  return table;
}

std::expected<shell::AccessTable, std::string> resolve_grants(const ManifestTable& manifests,
                                                              const std::vector<Grant>& grants) {
  shell::AccessTable table;
  for (const auto& grant : grants) {
    // All grants write to the same table, so entries for a shared command pile up in grant order.
    // On an error the partly filled table is dropped.
    if (auto done = Resolver(manifests, grant, table).resolve(); !done) {
      return std::unexpected(done.error());
    }
  }
  return table;
}

Grant builtin_grant() {
  // This reaches the default bundles of the nine "core:" manifests. "plugin:window|title" is
  // therefore allowed, but "plugin:window|set_title" is not, as that bundle lacks
  // "allow-set-title". The manifests "deep-link", "log", "store" and "updater" are not reached, so
  // their commands need references of their own here.
  return Grant{.permissions = {"core:default"},
               .windows = {"main"},
               .webviews = {},
               .local = true,
               .remote_urls = {}};
}

}  // namespace dovra::config
