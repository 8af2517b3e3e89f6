// Update packages for the installer tests, made with the real tools: an NSIS installer
// (makensis), an MSI package (wixl), zip archives (zip, or libzip for names the zip tool would
// not write).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/src/fake_platform.hpp"

namespace dovra::updater::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

inline bool tool_available(const char* tool) {
  return std::system(fmt::format("command -v {} > /dev/null 2>&1", tool).c_str()) == 0;
}

// Runs a shell command in `dir`; its output goes to dir/log.txt.
inline bool run_in(const std::filesystem::path& dir, const std::string& command) {
  return std::system(fmt::format("cd '{}' && {} > log.txt 2>&1", dir.string(), command).c_str()) ==
         0;
}

// The installers, made once for all tests; empty when the tool is missing or failed.
struct Installers {
  app::fakes::TempDir dir;
  Bytes nsis;
  Bytes msi;

  Installers() {
    const auto nsis_dir = dir.path() / "nsis";
    write_text(nsis_dir / "setup.nsi",
               "Unicode true\n"
               "Target amd64-unicode\n"
               "Name \"Dovra\"\n"
               "OutFile \"setup.exe\"\n"
               "Section\n"
               "SectionEnd\n");
    if (tool_available("makensis") && run_in(nsis_dir, "makensis -V2 setup.nsi")) {
      nsis = read_bytes(nsis_dir / "setup.exe");
    }

    const auto msi_dir = dir.path() / "msi";
    write_text(msi_dir / "app.txt", "Dovra\n");
    write_text(msi_dir / "app.wxs", R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Dovra" Language="1033" Version="1.2.3" Manufacturer="Dovra"
           UpgradeCode="6b0cbd7e-4a57-4a8e-9b53-0c1d3c1f2a10">
    <Package InstallerVersion="200" Compressed="yes" />
    <Media Id="1" Cabinet="app.cab" EmbedCab="yes" />
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="Dovra">
          <Component Id="App" Guid="2f4e3b1c-9a0d-4c6e-8f7a-5d2b1e0c9a31">
            <File Id="AppText" Source="app.txt" />
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1">
      <ComponentRef Id="App" />
    </Feature>
  </Product>
</Wix>
)");
    if (tool_available("wixl") && run_in(msi_dir, "wixl -o app.msi app.wxs")) {
      msi = read_bytes(msi_dir / "app.msi");
    }
  }
};

inline const Installers& installers() {
  static const Installers made;
  return made;
}

// Skips the test when a fixture could not be made.
#define DOVRA_REQUIRE_FIXTURE(bytes, tool) \
  if ((bytes).empty()) GTEST_SKIP() << tool << " is missing or failed"

// A zip archive made with the zip tool from files placed in a fresh folder: `files` maps names
// below the folder to their content, `order` lists what to add, in that order.
inline Bytes zip_with_tool(const std::vector<std::pair<std::string, Bytes>>& files,
                           const std::vector<std::string>& order) {
  app::fakes::TempDir dir;
  const auto root = dir.path() / "content";
  for (const auto& [name, content] : files) {
    const auto path = root / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
  }
  std::string names;
  for (const auto& name : order) names += fmt::format(" '{}'", name);
  if (!run_in(root, "zip -q -r ../package.zip" + names)) return {};
  return read_bytes(dir.path() / "package.zip");
}

struct ZipEntry {
  std::string name;
  std::string content;  // unused for directories (names ending in "/")
};

// A zip archive written with libzip, which keeps entry names exactly as given; entries are
// stored uncompressed. `adjust` may change an entry after it is added.
inline Bytes zip_with_names(const std::vector<ZipEntry>& entries,
                            const std::function<void(zip_t*, zip_uint64_t)>& adjust = {}) {
  app::fakes::TempDir dir;
  const auto path = dir.path() / "package.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return {};
  for (const auto& entry : entries) {
    zip_int64_t index = -1;
    if (entry.name.ends_with('/')) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source =
          zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(source);
      if (index >= 0)
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (index < 0) {
      zip_discard(archive);
      return {};
    }
    if (adjust) adjust(archive, static_cast<zip_uint64_t>(index));
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    return {};
  }
  return read_bytes(path);
}

}  // namespace dovra::updater::testing
