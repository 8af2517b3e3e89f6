#include "config/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "config/build_settings.hpp"
#include "support/base64/base64.hpp"

namespace dovra::config {
namespace {

const shell::AppContext& context() {
  static const shell::AppContext ctx = [] {
    auto assembled = assemble(embedded_assets());
    EXPECT_TRUE(assembled.has_value()) << assembled.error();
    return std::move(*assembled);
  }();
  return ctx;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BuiltInConfig, IdentityAndPackageRecord) {
  const auto& ctx = context();
  EXPECT_EQ(ctx.config.identifier, "com.dovra.desktop");
  EXPECT_EQ(ctx.config.product_name, "Dovra");
  EXPECT_EQ(ctx.config.version, "0.6.0");
  EXPECT_FALSE(ctx.config.main_binary_name.has_value());

  EXPECT_EQ(ctx.package.name, "Dovra");
  EXPECT_EQ(ctx.package.version, (semver::Version{.major = 0, .minor = 6, .patch = 0}));
  EXPECT_EQ(ctx.package.version.to_string(), "0.6.0");
  EXPECT_EQ(ctx.package.authors, "you");
  EXPECT_FALSE(ctx.package.description.empty());
  EXPECT_EQ(ctx.package.package_name, "app");
}

TEST(BuiltInConfig, WindowLookup) {
  const auto& config = context().config;
  ASSERT_EQ(config.windows.size(), 1u);
  ASSERT_NE(config.find_window("main"), nullptr);
  EXPECT_EQ(config.find_window("main"), &config.windows[0]);
  for (std::string_view label : {"other", "Main", "main ", ""}) {
    EXPECT_EQ(config.find_window(label), nullptr) << label;
  }
}

TEST(BuiltInConfig, MainWindowRecord) {
  const shell::WindowSettings& w = *context().config.find_window("main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Dovra");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_FALSE(w.x || w.y);
  EXPECT_FALSE(w.min_width || w.min_height || w.max_width || w.max_height);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.decorations && w.shadow && w.visible && w.focus && w.focusable);
  EXPECT_FALSE(w.center || w.always_on_top || w.always_on_bottom || w.skip_taskbar);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.incognito);
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_FALSE(w.use_https_scheme);
  EXPECT_FALSE(w.additional_browser_args || w.proxy_url || w.user_agent);
  EXPECT_FALSE(w.data_directory || w.data_store_identifier || w.devtools);
  EXPECT_FALSE(w.theme.has_value());
  EXPECT_FALSE(w.zoom_hotkeys_enabled || w.browser_extensions_enabled || w.javascript_disabled);
  EXPECT_TRUE(w.allow_link_preview);
  EXPECT_EQ(w.scroll_bar_style, shell::ScrollBarStyle::kDefault);
}

TEST(BuiltInConfig, SecurityBuildAndBundleSettings) {
  const auto& config = context().config;
  EXPECT_FALSE(config.security.csp || config.security.dev_csp);
  EXPECT_FALSE(config.security.freeze_prototype);
  EXPECT_FALSE(config.security.dangerous_disable_asset_csp_modification);
  EXPECT_FALSE(config.security.asset_protocol_enabled);
  EXPECT_TRUE(config.security.asset_protocol_scope.empty());
  EXPECT_FALSE(config.security.isolation);
  EXPECT_TRUE(config.security.headers.empty());
  EXPECT_TRUE(config.security.capabilities.empty());
  EXPECT_FALSE(config.with_global_api);

  EXPECT_EQ(config.build.frontend_dist, "../dummy-dist");
  EXPECT_EQ(config.build.dev_url, "http://localhost:3000/");

  EXPECT_EQ(config.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png",
                                                           "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_FALSE(config.bundle.webview_fixed_runtime);
  EXPECT_TRUE(config.bundle.webview_install_silent);
}

TEST(BuiltInConfig, SettingsBlocks) {
  const auto& config = context().config;
  EXPECT_EQ(config.plugins.size(), 2u);
  EXPECT_EQ(config.plugin_settings("deep-link"),
            json::Value::parse(R"({"desktop": {"schemes": ["dovra"]}})"));
  EXPECT_TRUE(config.plugin_settings("store").is_null());
  EXPECT_TRUE(config.plugin_settings("").is_null());

  json::Value updater = config.plugin_settings("updater");
  ASSERT_TRUE(updater.is_object());
  EXPECT_EQ(updater.size(), 3u);
  EXPECT_EQ(updater["active"], json::Value(true));
  EXPECT_EQ(updater["pubkey"], json::Value(std::string(kUpdatePublicKey)));
  ASSERT_TRUE(updater["endpoints"].is_array());
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = updater["endpoints"][0].get<std::string>();
  // Same host as the web application, the path with exactly the two placeholders, no query.
  EXPECT_EQ(endpoint, std::string(kWebAppOrigin) + "/api/update/{{target}}/{{current_version}}");
  EXPECT_TRUE(endpoint.starts_with("https://"));
  std::size_t placeholders = 0;
  for (auto at = endpoint.find("{{"); at != std::string::npos; at = endpoint.find("{{", at + 2)) {
    ++placeholders;
  }
  EXPECT_EQ(placeholders, 2u);
  EXPECT_EQ(endpoint.find('?'), std::string::npos);
}

TEST(BuiltInConfig, WebOriginIsHostOnly) {
  std::string_view origin = kWebAppOrigin;
  ASSERT_TRUE(origin.starts_with("https://"));
  std::string_view host = origin.substr(8);
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find_first_of("/:?#@ "), std::string_view::npos);
}

// Checks that `b64` is the Base64 of a minisign public-key file; returns the decoded file.
std::string expect_minisign_pubkey(std::string_view b64) {
  auto decoded = base64::decode(b64);
  EXPECT_TRUE(decoded.has_value());
  if (!decoded) return {};
  std::string file(decoded->begin(), decoded->end());
  auto lf = file.find('\n');
  EXPECT_NE(lf, std::string::npos);
  EXPECT_TRUE(file.starts_with("untrusted comment: "));
  EXPECT_TRUE(file.ends_with("\n"));
  std::string key_line = file.substr(lf + 1, file.size() - lf - 2);
  auto key = base64::decode(key_line);
  EXPECT_TRUE(key.has_value()) << key_line;
  if (key) {
    EXPECT_EQ(key->size(), 42u);
    EXPECT_EQ(std::string(key->begin(), key->begin() + 2), "Ed");
  }
  return file;
}

TEST(UpdatePublicKey, ConfiguredKeyIsAMinisignKey) {
  expect_minisign_pubkey(kUpdatePublicKey);
}

TEST(UpdatePublicKey, CommittedDefaultKeyHasTheDocumentedShape) {
  std::string file = read_file(DOVRA_SOURCE_DIR "/config/update-pubkey.pub");
  std::vector<std::uint8_t> bytes(file.begin(), file.end());
  std::string b64 = base64::encode(bytes);
  EXPECT_EQ(b64.size(), 152u);
  EXPECT_EQ(expect_minisign_pubkey(b64), file);
  // Two lines of 56 characters, each ended by a line feed.
  ASSERT_EQ(file.size(), 114u);
  EXPECT_EQ(file[56], '\n');
  EXPECT_EQ(file[113], '\n');
}

TEST(AppContext, CarriesIconAssetsAndInstallerKind) {
  const auto& ctx = context();
  EXPECT_EQ(ctx.assets.entries().size(), 1u);
  EXPECT_EQ(ctx.default_window_icon.rgba.data(), default_window_icon().rgba.data());
  ASSERT_NE(ctx.installer_kind, nullptr);
  EXPECT_EQ(ctx.installer_kind(), installer_kind());
}

}  // namespace
}  // namespace dovra::config
