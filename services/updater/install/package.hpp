// An update package on disk: what kind of package it is, the working folder it is written to, the
// extraction of a zip archive and the installer found among its files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "shell/config_types.hpp"

namespace dovra::updater {

// What an update package is, told by its first bytes.
enum class PackageFormat { kZip, kExecutable, kCompoundFile };

// Tests, in this order: a zip archive ("PK" and 03 04, 05 06 or 07 08, or "PK00PK" and 03 04), an
// executable ("MZ", an NSIS installer) and a compound file (D0 CF 11 E0 A1 B1 1A E1, an MSI
// package). Anything else fails with "invalid updater binary format".
std::expected<PackageFormat, std::string> recognize_package(std::span<const std::uint8_t> package);

// A prepared installer file: an NSIS installer (kNsis) or an MSI package (kMsi), the only kinds
// an update package holds.
struct InstallerPackage {
  shell::InstallerKind kind = shell::InstallerKind::kNsis;
  std::filesystem::path path;
};

// Writes the package below the platform's temporary folder, in a new working folder named
// app_name + "-" + version + "-updater-" + six random characters: an executable or a compound
// file as app_name + "-" + version + "-installer.exe" (".msi"), a zip archive as its extracted
// entries, of which the first top-level file with the extension "exe" or "msi" is the
// installer. An application name or version that could not be part of a file name is refused.
// Failures give the message the page sees; a working folder already made stays behind.
std::expected<InstallerPackage, std::string> prepare_installer(
    std::string_view app_name, std::string_view version, std::span<const std::uint8_t> package);

// Extracts a zip archive held in memory into `folder` (which must exist), "/" and "\\" both
// separating folders. Entry names that would leave the folder, and encrypted or unsupported
// entries, fail before anything is written; links are written as plain files.
std::expected<void, std::string> extract_zip(std::span<const std::uint8_t> archive,
                                             const std::filesystem::path& folder);

// The first top-level regular file of `folder`, in the order Windows lists the folder, whose
// extension is exactly "exe" (NSIS) or "msi" (MSI).
std::expected<InstallerPackage, std::string> find_installer(const std::filesystem::path& folder);

// Whether `a` is listed before `b` in a folder on Windows (names compared upper-cased).
bool windows_listing_less(std::string_view a, std::string_view b);

}  // namespace dovra::updater
