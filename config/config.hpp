// The built-in configuration of the program: identity, the window, security and build settings,
// packaging facts, the host services' settings blocks, the embedded assets, the default window
// icon and the permission set. Every value is a constant compiled into the executable.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/config_types.hpp"

namespace dovra::config {

// The placeholder page's background colour, which the window also shows before any page has
// painted and which the offline page takes.
inline constexpr std::string_view kPlaceholderBackground = "#313338";

// Where the update server answers, under the web application's origin.
inline constexpr std::string_view kUpdatePath = "/api/update/{{target}}/{{current_version}}";

// The embedded pages; their bytes stay in the executable's read-only data.
shell::AssetTable embedded_assets();

// The 32x32 RGBA pixels of the default window icon, referenced in place.
shell::IconImage default_window_icon();

// Assembles the configuration, the package record and the permission set; the asset table is
// moved in. A failure to parse one of the constants gives the text
// "called `Result::unwrap()` on an `Err` value: " followed by the parse error.
std::expected<shell::AppContext, std::string> assemble(shell::AssetTable assets);

// The program's version text: the build setting DOVRA_VERSION, the project's version (project()
// in the top-level CMakeLists.txt) unless the packager sets it (config/version.cpp).
std::string_view version_text();

// The installer kind recorded in the executable's marker by the packaging step; nothing when the
// marker names no known kind.
std::optional<shell::InstallerKind> installer_kind();

}  // namespace dovra::config
