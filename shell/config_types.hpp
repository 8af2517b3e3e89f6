// The configuration the window shell is built from: identity, windows, security, packaging,
// service settings blocks, the embedded assets, the default window icon and the permission set.
// The values themselves live in config/; the shell only reads them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/json/json.hpp"
#include "support/semver/semver.hpp"

namespace dovra::shell {

enum class TitleBarStyle { kVisible, kTransparent, kOverlay };
enum class Theme { kLight, kDark };
enum class ScrollBarStyle { kDefault, kFluentOverlay };

// One window of the configuration. Keys that are "not set" are empty optionals.
struct WindowSettings {
  std::string label;
  bool create = true;
  std::string url;  // page path served from the asset table, e.g. "index.html"
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<bool> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<Theme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::kVisible;
  std::optional<std::pair<double, double>> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<json::Value> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<std::string> background_color;
  std::optional<std::string> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::string> data_directory;
  std::optional<std::vector<std::uint8_t>> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::kDefault;
};

// The number of keys a window record has; config tests hold the record to it.
inline constexpr int kWindowSettingsKeys = 57;

struct PackageRecord {
  std::string name;
  semver::Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  bool isolation = false;
  std::map<std::string, std::string> headers;
  std::vector<json::Value> capabilities;
};

struct BuildSettings {
  std::string frontend_dist;  // a folder of the build environment
  std::string dev_url;        // parsed at assembly; kept as its serialization
};

enum class InstallerKind { kDeb, kRpm, kAppImage, kMsi, kNsis };
// "deb", "rpm", "appimage", "msi", "nsis".
std::string_view installer_kind_name(InstallerKind kind);

struct BundleSettings {
  std::vector<std::string> icons;
  bool webview_fixed_runtime = false;  // false: the installer brings the system runtime (silent)
  bool webview_install_silent = true;
};

struct BuiltInConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::optional<std::string> main_binary_name;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  bool with_global_api = false;
  BuildSettings build;
  BundleSettings bundle;
  std::map<std::string, json::Value> plugins;  // service name -> settings block

  const WindowSettings* find_window(std::string_view label) const;
  // The settings block of a service, or null when it has none.
  json::Value plugin_settings(std::string_view service) const;
};

// The embedded pages: key ("/index.html") -> brotli-compressed bytes in read-only data.
class AssetTable {
 public:
  struct Entry {
    std::string_view key;
    std::span<const std::uint8_t> compressed;
  };
  explicit AssetTable(std::span<const Entry> entries) : entries_(entries) {}
  // The decompressed bytes of the entry, or nothing.
  std::optional<std::string> get(std::string_view key) const;
  std::span<const Entry> entries() const { return entries_; }
  std::span<const std::string> script_hashes() const { return {}; }
  std::span<const std::string> style_hashes() const { return {}; }

 private:
  std::span<const Entry> entries_;
};

// 8-bit RGBA pixels, rows top to bottom, referenced where they lie.
struct IconImage {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// ---- permission set ----

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
};

struct PermissionBundle {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionBundle> default_bundle;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionBundle> other_bundles;
};

struct GrantContext {
  bool local = true;
  std::string url_pattern;  // remote grants only
};

struct GrantEntry {
  GrantContext context;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::uint64_t> scope_id;
};

struct AccessTable {
  bool has_app_manifest = false;
  std::map<std::string, std::vector<GrantEntry>> allowed;
  std::map<std::string, std::vector<GrantEntry>> denied;
};

struct PermissionSet {
  std::map<std::string, PermissionManifest> manifests;
  AccessTable access;
};

// Everything the configuration assembly hands to the shell.
struct AppContext {
  BuiltInConfig config;
  PackageRecord package;
  AssetTable assets;
  IconImage default_window_icon;
  PermissionSet permissions;
  // Reads the installer kind marker compiled into the executable; nothing when it names no kind.
  std::optional<InstallerKind> (*installer_kind)() = nullptr;
};

}  // namespace dovra::shell
