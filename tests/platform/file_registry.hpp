// A registry in files, for the tests of the registry form of URL-scheme handlers on Linux (the
// program itself uses the Windows registry only on Windows): one JSON file per hive (HKCU.json in a
// per-user folder, HKLM.json in a machine-wide folder), read on every operation and replaced
// atomically on every change, so that separate processes see each other's writes. HKEY_CLASSES_ROOT
// is the merged view of Software\Classes: the per-user key when it exists, otherwise the
// machine-wide one. The machine-wide hive is writable only when the process may write its file and
// folder.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.hpp"
#include "support/json/json.hpp"

namespace dovra::platform {

class FileRegistry final : public Registry {
 public:
  struct Options {
    std::filesystem::path user_dir;     // holds HKCU.json
    std::filesystem::path machine_dir;  // holds HKLM.json
    // Overrides the write-permission probe of the machine-wide hive (tests).
    std::optional<bool> machine_writable;
  };

  explicit FileRegistry(Options options);

  std::expected<std::unique_ptr<RegistryKey>, RegistryError> open_key(
      RegistryHive hive, std::string_view path, RegistryAccess access) override;
  std::expected<std::unique_ptr<RegistryKey>, RegistryError> create_key(
      RegistryHive hive, std::string_view path) override;
  std::expected<void, RegistryError> delete_tree(RegistryHive hive, std::string_view path) override;

  // A key in one of the two stored hives.
  struct Location {
    RegistryHive hive = RegistryHive::kCurrentUser;  // kCurrentUser or kLocalMachine
    std::vector<std::string> parts;
  };

  // ---- for the keys ----
  std::expected<void, RegistryError> set_value(const Location& at, std::string_view name,
                                               std::uint32_t type,
                                               std::span<const std::uint8_t> data);
  std::expected<RegistryValue, RegistryError> query_value(const Location& at,
                                                          std::string_view name);

 private:
  std::filesystem::path file_of(RegistryHive hive) const;
  bool writable(RegistryHive hive) const;
  std::expected<json::Value, RegistryError> load(RegistryHive hive) const;
  std::expected<void, RegistryError> save(RegistryHive hive, const json::Value& root) const;
  // The stored locations a path names: two for HKEY_CLASSES_ROOT (per-user first).
  std::expected<std::vector<Location>, RegistryError> locate(RegistryHive hive,
                                                             std::string_view path) const;

  Options options_;
  std::mutex mutex_;  // one change at a time within the process
};

}  // namespace dovra::platform
