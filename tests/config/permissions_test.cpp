/*
 * Checks the permission catalogue, the built-in grant and the resolver that joins them.
 * `permission_manifests` supplies the real table, whose naming rule and totals are pinned first;
 * `resolve_grants` then turns that table and `builtin_grant` into allowed and denied maps keyed by
 * full command name, which are compared with the list in `kAdmitted`. The remaining tests feed the
 * resolver a small hand-made table, so its handling of cycles, denials, remote URLs and bad
 * references doesn't depend on the real catalogue. A change to what the built-in grant admits has
 * to be matched in `kAdmitted`, the total and the per-service counts.
 */
#include "config/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace dovra::config {
namespace {

// The commands that the built-in grant admits, by service.
const std::map<std::string, std::string> kAdmitted = {
    {"app", "bundle_type identifier name register_listener remove_listener shell_version version"},
    {"event", "emit emit_to listen unlisten"},
    {"image", "from_bytes from_path new rgba size"},
    {"menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove "
     "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"resources", "close"},
    {"tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
    {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
    {"window",
     "available_monitors current_monitor cursor_position get_all_windows inner_position "
     "inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled "
     "is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
     "is_resizable is_visible monitor_from_point outer_position outer_size primary_monitor "
     "scale_factor theme title"},
};

// Splits each list on whitespace and puts the service in front, so `version` under `app` becomes
// `plugin:app|version`. The string literals that continue over a line need their trailing space,
// or two commands would fuse into one name.
std::set<std::string> admitted_names() {
  std::set<std::string> names;
  for (const auto& [service, commands] : kAdmitted) {
    std::istringstream in(commands);
    for (std::string command; in >> command;) names.insert("plugin:" + service + "|" + command);
  }
  return names;
}

// Drops the entries, so that a test can compare which commands a map holds apart from how they
// were granted.
std::set<std::string> keys(const std::map<std::string, std::vector<shell::GrantEntry>>& map) {
  std::set<std::string> out;
  for (const auto& [name, entries] : map) out.insert(name);
  return out;
}

TEST(PermissionManifests, CatalogueFollowsTheAllowDenyRule) {
  ManifestTable manifests = permission_manifests();
  EXPECT_EQ(manifests.size(), 14u);
  std::size_t commands = 0, permissions = 0;
  for (const auto& [key, manifest] : manifests) {
    SCOPED_TRACE(key);
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(manifest.default_bundle.has_value());
    EXPECT_EQ(manifest.default_bundle->identifier, "default");
    EXPECT_TRUE(manifest.other_bundles.empty());
    permissions += manifest.permissions.size();
    for (const auto& [id, permission] : manifest.permissions) {
      EXPECT_EQ(id, permission.identifier);
      // Deny permissions are not checked on their own; each is reached through the allow
      // permission it pairs with.
      if (!id.starts_with("allow-")) continue;
      ++commands;
      ASSERT_EQ(permission.allowed_commands.size(), 1u) << id;
      EXPECT_TRUE(permission.denied_commands.empty()) << id;
      std::string command = permission.allowed_commands[0];
      std::string kebab = command;
      // Identifiers use hyphens where commands use underscores: `get_by_id` gives
      // `allow-get-by-id` and `deny-get-by-id`.
      std::ranges::replace(kebab, '_', '-');
      EXPECT_EQ(id, "allow-" + kebab);
      auto deny = manifest.permissions.find("deny-" + kebab);
      ASSERT_NE(deny, manifest.permissions.end()) << id;
      EXPECT_TRUE(deny->second.allowed_commands.empty());
      EXPECT_EQ(deny->second.denied_commands, std::vector<std::string>{command});
    }
    // Every member of a default bundle names something that exists.
    for (const auto& member : manifest.default_bundle->members) {
      if (key == "core") {
        // Members of `core` are full references to other manifests, whose keys may contain a colon
        // themselves. Splitting at the last one turns `core:a:default` into the key `core:a` and
        // the name `default`.
        auto colon = member.rfind(':');
        EXPECT_TRUE(manifests.contains(member.substr(0, colon))) << member;
        EXPECT_EQ(member.substr(colon + 1), "default");
      } else {
        EXPECT_TRUE(manifest.permissions.contains(member)) << member;
      }
    }
  }
  EXPECT_EQ(commands, 182u);
  // Twice the number of commands: with a deny found for each allow, this leaves no room for a
  // permission outside the pairs.
  EXPECT_EQ(permissions, 364u);
  EXPECT_TRUE(manifests.at("core").permissions.empty());
  EXPECT_EQ(manifests.at("core").default_bundle->members.size(), 9u);
}

TEST(BuiltinGrant, ResolvesToTheAdmittedCoreCommands) {
  auto table = resolve_grants(permission_manifests(), {builtin_grant()});
  ASSERT_TRUE(table.has_value()) << table.error();
  EXPECT_FALSE(table->has_app_manifest);
  EXPECT_TRUE(table->denied.empty());
  EXPECT_EQ(keys(table->allowed), admitted_names());
  // Pins the size of the expected list too, so adding a command to both the grant and `kAdmitted`
  // still fails here until the count is changed.
  EXPECT_EQ(table->allowed.size(), 88u);

  std::map<std::string, std::size_t> per_service;
  for (const auto& [name, entries] : table->allowed) {
    // The prefix `plugin:` is 7 characters long. In `plugin:tray|new` the bar is at 11, so 4
    // characters are taken: `tray`.
    per_service[name.substr(7, name.find('|') - 7)]++;
    ASSERT_EQ(entries.size(), 1u) << name;
    const shell::GrantEntry& entry = entries[0];
    EXPECT_TRUE(entry.context.local) << name;
    EXPECT_TRUE(entry.context.url_pattern.empty()) << name;
    EXPECT_EQ(entry.window_patterns, std::vector<std::string>{"main"}) << name;
    EXPECT_TRUE(entry.webview_patterns.empty()) << name;
    EXPECT_FALSE(entry.scope_id.has_value()) << name;
  }
  EXPECT_EQ(per_service, (std::map<std::string, std::size_t>{{"app", 7},
                                                             {"event", 4},
                                                             {"image", 5},
                                                             {"menu", 22},
                                                             {"path", 8},
                                                             {"resources", 1},
                                                             {"tray", 11},
                                                             {"webview", 4},
                                                             {"window", 26}}));
}

// A small manifest table for the resolver's own rules.
ManifestTable sample_manifests() {
  // Uses one id for both the map key and the permission's own identifier, the same agreement that
  // the catalogue test demands of the real table.
  auto permission = [](std::string id, std::vector<std::string> allow,
                       std::vector<std::string> deny) {
    return std::pair{id, shell::Permission{id, std::move(allow), std::move(deny)}};
  };
  ManifestTable m;
  m["core:a"].permissions = {permission("allow-x", {"x"}, {}), permission("allow-y", {"y"}, {}),
                             permission("deny-y", {}, {"y"})};
  // The two bundles form a cycle: `default` names `extra`, and `extra` names `core:a:default`
  // again. A bare member refers to its own manifest, a member with colons to the manifest it
  // spells out.
  m["core:a"].default_bundle = {"default", "", {"allow-x", "extra"}};
  m["core:a"].other_bundles["extra"] = {"extra", "", {"allow-x", "core:a:default", "deny-y"}};
  m["svc"].permissions = {permission("allow-z", {"z"}, {})};
  m["svc"].default_bundle = {"default", "", {"allow-z"}};
  return m;
}

TEST(ResolveGrants, FollowsBundlesOnceAndSortsDenials) {
  // `allow-x` is reachable directly, through `default` and through `extra`, yet must give one
  // entry. `deny-y` comes in through `extra`, while `allow-y` is never referenced, so `y` appears
  // among the denials alone.
  Grant grant{.permissions = {"core:a:default", "svc:allow-z", "core:a:allow-x"},
              .windows = {"w*"},
              .webviews = {"v"},
              .local = true,
              .remote_urls = {}};
  auto table = resolve_grants(sample_manifests(), {grant});
  ASSERT_TRUE(table.has_value()) << table.error();
  // The `core:` part of a manifest key is absent from command names: `core:a` gives `plugin:a|x`,
  // while `svc` stays `plugin:svc|z`.
  EXPECT_EQ(keys(table->allowed), (std::set<std::string>{"plugin:a|x", "plugin:svc|z"}));
  EXPECT_EQ(keys(table->denied), (std::set<std::string>{"plugin:a|y"}));
  ASSERT_EQ(table->allowed.at("plugin:a|x").size(), 1u);
  EXPECT_EQ(table->allowed.at("plugin:a|x")[0].webview_patterns, std::vector<std::string>{"v"});
}

TEST(ResolveGrants, RemoteGrantGivesOneEntryPerUrlAndGrantsAccumulate) {
  Grant remote{.permissions = {"svc:default"},
               .windows = {"main"},
               .webviews = {},
               .local = false,
               .remote_urls = {"https://a.example/*", "https://b.example/*"}};
  Grant local{.permissions = {"svc:allow-z"},
              .windows = {"main"},
              .webviews = {},
              .local = true,
              .remote_urls = {}};
  // Both grants reach `allow-z`, one by bundle and one directly. Two URLs plus one local grant
  // make three entries, in the order of the grants and, within the remote one, of its URLs;
  // nothing is merged across grants.
  auto table = resolve_grants(sample_manifests(), {remote, local});
  ASSERT_TRUE(table.has_value()) << table.error();
  const auto& entries = table->allowed.at("plugin:svc|z");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_FALSE(entries[0].context.local);
  EXPECT_EQ(entries[0].context.url_pattern, "https://a.example/*");
  EXPECT_EQ(entries[1].context.url_pattern, "https://b.example/*");
  EXPECT_TRUE(entries[2].context.local);
}

TEST(ResolveGrants, UnknownReferencesFail) {
  // In turn: a manifest that doesn't exist, a missing permission, a name that is neither
  // permission nor bundle in `svc`, and a reference without a manifest. Each must fail the whole
  // resolution instead of being skipped.
  for (std::string reference : {"nosuch:default", "svc:allow-nothing", "svc:other", "default"}) {
    Grant grant{.permissions = {reference},
                .windows = {"main"},
                .webviews = {},
                .local = true,
                .remote_urls = {}};
    auto table = resolve_grants(sample_manifests(), {grant});
    EXPECT_FALSE(table.has_value()) << reference;
  }
}

}  // namespace
}  // namespace dovra::config
