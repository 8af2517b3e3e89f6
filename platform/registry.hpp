// The Windows registry as the program uses it: keys under a hive, opened for reading or created
// for reading and writing, string values, and removal of a key with everything below it. Key
// paths are backslash-separated and compared case-insensitively; names and texts are UTF-8 here
// and UTF-16 in the stored data. The Windows build has the real one (win32/win32_registry.hpp);
// the Linux build has none, and its tests use a file-backed one (tests/platform/file_registry.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovra::platform {

enum class RegistryHive {
  kCurrentUser,   // HKEY_CURRENT_USER
  kLocalMachine,  // HKEY_LOCAL_MACHINE
  kClassesRoot,   // HKEY_CLASSES_ROOT: per-user Software\Classes over the machine-wide one
};

enum class RegistryAccess { kRead, kReadWrite };

// Value types, numbered as Windows numbers them.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;

// Windows error numbers the registry reports.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorBadPathname = 161;
inline constexpr std::uint32_t kErrorRegistryCorrupt = 1015;
inline constexpr std::uint32_t kErrorRegistryIoFailed = 1016;
inline constexpr std::uint32_t kErrorKeyDeleted = 1018;

// A registry failure: the Windows error number and the system's message for it (empty when the
// system has none).
struct RegistryError {
  std::uint32_t code = 0;
  std::string message;
};

// The system's message for a Windows error number, as Windows words it; empty when unknown.
std::string windows_error_message(std::uint32_t code);
RegistryError registry_error(std::uint32_t code);
// "Access is denied. (0x80070005)": the message and the HRESULT form of the code; the code alone
// when there is no message.
std::string describe(const RegistryError& error);

// A value as stored: its type and its bytes (string types: UTF-16LE with a terminating NUL).
struct RegistryValue {
  std::uint32_t type = kRegNone;
  std::vector<std::uint8_t> data;
};

// UTF-8 <-> UTF-16 conversions; nothing for ill-formed input.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
// The stored form of a text: UTF-16LE units followed by a NUL unit. Ill-formed UTF-8 gives
// nothing.
std::optional<std::vector<std::uint8_t>> registry_string_data(std::string_view text);
// Reads the text of a REG_SZ or REG_EXPAND_SZ value as stored (not expanded), trailing NUL
// units dropped. Nothing for other types, an odd byte count or ill-formed UTF-16.
std::optional<std::string> registry_string(const RegistryValue& value);

// An open key; closed when the object goes. It must not outlive its registry.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // Writes a value; the empty name is the key's default value. Fails with access denied on a
  // key opened for reading.
  virtual std::expected<void, RegistryError> set_value(std::string_view name, std::uint32_t type,
                                                       std::span<const std::uint8_t> data) = 0;
  virtual std::expected<RegistryValue, RegistryError> query_value(std::string_view name) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens an existing key.
  virtual std::expected<std::unique_ptr<RegistryKey>, RegistryError> open_key(
      RegistryHive hive, std::string_view path, RegistryAccess access) = 0;
  // Opens a key for reading and writing, creating it and its missing parents.
  virtual std::expected<std::unique_ptr<RegistryKey>, RegistryError> create_key(
      RegistryHive hive, std::string_view path) = 0;
  // Removes a key with all its subkeys and values.
  virtual std::expected<void, RegistryError> delete_tree(RegistryHive hive,
                                                         std::string_view path) = 0;
};

#ifdef _WIN32
// The system's registry (win32/win32_registry.hpp).
Registry& native_registry();
#endif

// Writes a REG_SZ or REG_EXPAND_SZ value from UTF-8 text.
std::expected<void, RegistryError> set_string(RegistryKey& key, std::string_view name,
                                              std::string_view text, std::uint32_t type = kRegSz);

}  // namespace dovra::platform
