// The permission set of the page bridge: the manifests of every service the program knows, and
// the access table that the one built-in grant resolves to.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "shell/config_types.hpp"

namespace dovra::config {

using ManifestTable = std::map<std::string, shell::PermissionManifest>;

// The fourteen permission manifests, keyed by manifest key ("core", "core:app", ..., "updater").
// Each command c of a manifest has the permissions "allow-" + c' and "deny-" + c', where c' is c
// with "_" replaced by "-".
ManifestTable permission_manifests();

// A grant: permissions given to pages in some windows and web views, from local pages or from
// remote pages whose URL matches one of the patterns.
struct Grant {
  // Permission references: "manifest:identifier" (for example "core:default" or
  // "core:window:allow-title"); the manifest key is everything before the last ":".
  std::vector<std::string> permissions;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;
  std::vector<std::string> remote_urls;  // used when `local` is false
};

// Resolves grants against the manifests. Bundles are followed through their members (a member
// without a manifest key names an entry of the bundle's own manifest); every permission reached
// adds one grant entry per context to each command it allows (or denies), under the command
// name "plugin:" + service + "|" + command, where the service is the manifest key without
// "core:". A command reached twice by the same grant gets its entry once. Fails on a reference
// to a missing manifest, permission or bundle.
std::expected<shell::AccessTable, std::string> resolve_grants(const ManifestTable& manifests,
                                                              const std::vector<Grant>& grants);

// The program's one grant: the default bundle of "core", for local pages in the window "main".
Grant builtin_grant();

}  // namespace dovra::config
