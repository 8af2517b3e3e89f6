// The Windows registry through the Reg* functions: HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE and
// HKEY_CLASSES_ROOT (the system's own merged view). Errors carry the system's error number and
// its FormatMessageW text.
#pragma once

#include "platform/registry.hpp"

namespace dovra::platform {

class Win32Registry final : public Registry {
 public:
  std::expected<std::unique_ptr<RegistryKey>, RegistryError> open_key(
      RegistryHive hive, std::string_view path, RegistryAccess access) override;
  std::expected<std::unique_ptr<RegistryKey>, RegistryError> create_key(
      RegistryHive hive, std::string_view path) override;
  std::expected<void, RegistryError> delete_tree(RegistryHive hive, std::string_view path) override;
};

}  // namespace dovra::platform
