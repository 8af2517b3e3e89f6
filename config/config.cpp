/*
 * Puts together the application context from values compiled into the program; no configuration
 * file is read here. The caller passes the asset table to assemble, normally the one from
 * embedded_assets, and assemble adds the window, plugin settings, package record, icon and
 * resolved permissions. Three steps can fail: parsing the version, parsing the development address
 * and resolving the grants. The first failure ends the work and comes back as text, so a caller
 * never gets a half-filled context.
 */
#include "config/config.hpp"

#include <utility>

#include "config/build_settings.hpp"
#include "config/embedded.hpp"
#include "config/permissions.hpp"
#include "support/url/url.hpp"

namespace dovra::config {
namespace {

constexpr std::string_view kProductName = "Dovra";
constexpr std::string_view kDevUrl = "http://localhost:3000/";

// Words a failure as Rust's unwrap panic does, with the error text appended as it stands: "bad"
// gives "called `Result::unwrap()` on an `Err` value: bad".
std::string unwrap_failure(std::string_view error) {
  return "called `Result::unwrap()` on an `Err` value: " + std::string(error);
}

// The label is the key by which callers look this window up; the benchmarks dereference
// find_window("main") unchecked, so it can't be renamed alone. Designated initializers must stay
// in the order in which WindowSettings declares its fields.
shell::WindowSettings main_window() {
  return shell::WindowSettings{
      .label = "main",
      .create = true,
      .url = "index.html",
      .user_agent = std::nullopt,
      .drag_drop_enabled = true,
      .center = false,
      .x = std::nullopt,
      .y = std::nullopt,
      .width = 1200,
      .height = 800,
      .min_width = std::nullopt,
      .min_height = std::nullopt,
      .max_width = std::nullopt,
      .max_height = std::nullopt,
      .prevent_overflow = std::nullopt,
      .resizable = true,
      .maximizable = true,
      .minimizable = true,
      .closable = true,
      .title = "Dovra",
      .fullscreen = false,
      .focus = true,
      .focusable = true,
      .transparent = false,
      .maximized = false,
      .visible = true,
      .decorations = true,
      .always_on_bottom = false,
      .always_on_top = false,
      .visible_on_all_workspaces = false,
      .content_protected = false,
      .skip_taskbar = false,
      .window_classname = std::nullopt,
      .theme = std::nullopt,
      .title_bar_style = shell::TitleBarStyle::kVisible,
      .traffic_light_position = std::nullopt,
      .hidden_title = false,
      .accept_first_mouse = false,
      .tabbing_identifier = std::nullopt,
      .additional_browser_args = std::nullopt,
      .shadow = true,
      .window_effects = std::nullopt,
      .incognito = false,
      .parent = std::nullopt,
      .proxy_url = std::nullopt,
      .zoom_hotkeys_enabled = false,
      .browser_extensions_enabled = false,
      .use_https_scheme = false,
      .devtools = std::nullopt,
      .background_color = std::nullopt,
      .background_throttling = std::nullopt,
      .javascript_disabled = false,
      .allow_link_preview = true,
      .disable_input_accessory_view = false,
      .data_directory = std::nullopt,
      .data_store_identifier = std::nullopt,
      .scroll_bar_style = shell::ScrollBarStyle::kDefault,
  };
}

// Settings keyed by plugin name. The explicit array() keeps a single scheme or endpoint a
// one-element list, where a lone braced value could be taken for the value itself.
std::map<std::string, json::Value> plugin_settings() {
  json::Value deep_link = {{"desktop", {{"schemes", json::Value::array({"dovra"})}}}};
  // The two parts are joined with nothing between them, so the slash has to come from one of the
  // constants.
  std::string endpoint(kWebAppOrigin);
  endpoint += kUpdatePath;
  json::Value updater = {{"active", true},
                         {"endpoints", json::Value::array({endpoint})},
                         {"pubkey", std::string(kUpdatePublicKey)}};
  return {{"deep-link", std::move(deep_link)}, {"updater", std::move(updater)}};
}

}  // namespace

shell::AssetTable embedded_assets() {
  return shell::AssetTable(embedded::asset_entries());
}

// Width and height share one constant, so the embedded icon has to be square.
shell::IconImage default_window_icon() {
  return shell::IconImage{.rgba = embedded::default_icon_rgba(),
                          .width = embedded::kDefaultIconSide,
                          .height = embedded::kDefaultIconSide};
}

std::expected<shell::AppContext, std::string> assemble(shell::AssetTable assets) {
  // Used twice: as text in the configuration and parsed in the package record, so the two can't
  // disagree.
  const std::string_view version_string = version_text();
  auto version = semver::parse(version_string);
  if (!version) return std::unexpected(unwrap_failure(version.error()));

  // The development server address is kept in its serialized form.
  auto parsed_dev_url = url::Url::parse(kDevUrl);
  if (!parsed_dev_url) return std::unexpected(unwrap_failure(parsed_dev_url.error()));
  std::string dev_url = parsed_dev_url->href();
  shell::BuiltInConfig config{
      .identifier = std::string(kApplicationId),
      .product_name = std::string(kProductName),
      .version = std::string(version_string),
      .main_binary_name = std::nullopt,
      .windows = {main_window()},
      .security = {},
      .with_global_api = false,
      .build = {.frontend_dist = "../dummy-dist", .dev_url = std::move(dev_url)},
      .bundle = {.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                           "icons/icon.icns", "icons/icon.ico"},
                 .webview_fixed_runtime = false,
                 .webview_install_silent = true},
      .plugins = plugin_settings(),
  };

  shell::PackageRecord package{
      .name = std::string(kProductName),
      .version = std::move(*version),
      .authors = "you",
      .description = "The Dovra desktop client.",
      .package_name = "app",
  };

  // The grants are resolved while this table is still whole; it is moved into the context only in
  // the return below.
  ManifestTable manifests = permission_manifests();
  auto access = resolve_grants(manifests, {builtin_grant()});
  if (!access) return std::unexpected(unwrap_failure(access.error()));

  // Only the address of installer_kind is stored here, so assembling the context doesn't determine
  // the kind.
  return shell::AppContext{
      .config = std::move(config),
      .package = std::move(package),
      .assets = std::move(assets),
      .default_window_icon = default_window_icon(),
      .permissions = {.manifests = std::move(manifests), .access = std::move(*access)},
      .installer_kind = &installer_kind,
  };
}

}  // namespace dovra::config
