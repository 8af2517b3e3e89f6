/*
 * Opens, creates and deletes registry keys and reads and writes their values. Win32Registry turns
 * a hive and a UTF-8 path into the arguments of the Reg* functions, with key_path checking the
 * path first, and wraps an opened handle in a Win32Key. The Win32Key owns that handle until its
 * destruction and serves the value calls. Failed checks and failed system calls both come back as
 * a RegistryError, so callers see one kind of failure.
 */
#include "platform/win32/win32_registry.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <limits>

#include "platform/win32/win32_util.hpp"

namespace dovra::platform {

namespace {

HKEY root_of(RegistryHive hive) {
  switch (hive) {
    case RegistryHive::kCurrentUser:
      return HKEY_CURRENT_USER;
    case RegistryHive::kLocalMachine:
      return HKEY_LOCAL_MACHINE;
    case RegistryHive::kClassesRoot:
      return HKEY_CLASSES_ROOT;
  }
  // Reached only when hive holds a number outside the enumeration; the per-user hive is the
  // fallback.
  return HKEY_CURRENT_USER;
}

std::unexpected<RegistryError> fail(LSTATUS status) {
  return std::unexpected(registry_error(static_cast<std::uint32_t>(status)));
}

// A key path as the system takes it. The rules are the same on every platform: no empty part
// (a leading, trailing or doubled backslash) and well-formed UTF-8.
std::expected<std::wstring, RegistryError> key_path(std::string_view path) {
  if (!path.empty()) {
    std::size_t begin = 0;
    while (true) {
      const auto end = path.find('\\', begin);
      // With two backslashes between a and b, the second search starts at 2 and finds 2, an empty
      // part. A single trailing one leaves begin at the size with nothing found. An empty path
      // skips the loop and names the hive itself.
      if (end == begin || (end == std::string_view::npos && begin == path.size())) {
        return std::unexpected(registry_error(kErrorBadPathname));
      }
      if (end == std::string_view::npos) break;
      begin = end + 1;
    }
  }
  auto wide = win32::widen(path);
  if (!wide) return std::unexpected(registry_error(kErrorInvalidParameter));
  return std::move(*wide);
}

// Copying is deleted because two owners would close one handle twice.
class Win32Key final : public RegistryKey {
 public:
  explicit Win32Key(HKEY key) : key_(key) {}
  ~Win32Key() override { RegCloseKey(key_); }
  Win32Key(const Win32Key&) = delete;
  Win32Key& operator=(const Win32Key&) = delete;

  std::expected<void, RegistryError> set_value(std::string_view name, std::uint32_t type,
                                               std::span<const std::uint8_t> data) override {
    const auto wide_name = win32::widen(name);
    // The system takes the length as a DWORD, so the cast below would cut a larger size: 4 GiB
    // would become 0.
    if (!wide_name || data.size() > std::numeric_limits<DWORD>::max()) {
      return std::unexpected(registry_error(kErrorInvalidParameter));
    }
    const LSTATUS status = RegSetValueExW(key_, wide_name->c_str(), 0, type, data.data(),
                                          static_cast<DWORD>(data.size()));
    if (status != ERROR_SUCCESS) return fail(status);
    return {};
  }

  std::expected<RegistryValue, RegistryError> query_value(std::string_view name) override {
    const auto wide_name = win32::widen(name);
    if (!wide_name) return std::unexpected(registry_error(kErrorInvalidParameter));
    RegistryValue value;
    DWORD size = 0;
    DWORD type = REG_NONE;
    // The value may grow between the calls: ask again until the data fits.
    LSTATUS status = RegQueryValueExW(key_, wide_name->c_str(), nullptr, &type, nullptr, &size);
    // The first call asks only for the size. Up to nine reads follow, each with the size the last
    // call reported; a missing value fails the first call and skips the loop.
    for (int attempt = 0; status == ERROR_SUCCESS || status == ERROR_MORE_DATA; ++attempt) {
      value.data.resize(size);
      status = RegQueryValueExW(key_, wide_name->c_str(), nullptr, &type,
                                value.data.empty() ? nullptr : value.data.data(), &size);
      if (status == ERROR_SUCCESS) {
        // The value may also have shrunk: from 40 bytes to 24, the 16 left over are cut off.
        value.data.resize(size);
        value.type = type;
        return value;
      }
      if (attempt == 8) break;
    }
    return fail(status);
  }

 private:
  HKEY key_;
};

}  // namespace

std::expected<std::unique_ptr<RegistryKey>, RegistryError> Win32Registry::open_key(
    RegistryHive hive, std::string_view path, RegistryAccess access) {
  auto wide = key_path(path);
  if (!wide) return std::unexpected(wide.error());
  // Anything but kRead asks for writing too, which the system may refuse on a machine-wide key.
  const REGSAM rights = access == RegistryAccess::kRead ? KEY_READ : KEY_READ | KEY_WRITE;
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExW(root_of(hive), wide->c_str(), 0, rights, &key);
  if (status != ERROR_SUCCESS) return fail(status);
  return std::make_unique<Win32Key>(key);
}

std::expected<std::unique_ptr<RegistryKey>, RegistryError> Win32Registry::create_key(
    RegistryHive hive, std::string_view path) {
  auto wide = key_path(path);
  if (!wide) return std::unexpected(wide.error());
  HKEY key = nullptr;
  // Opens the key when it exists already and creates missing parents on the way. Non-volatile keys
  // survive a restart.
  const LSTATUS status =
      RegCreateKeyExW(root_of(hive), wide->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return fail(status);
  return std::make_unique<Win32Key>(key);
}

std::expected<void, RegistryError> Win32Registry::delete_tree(RegistryHive hive,
                                                              std::string_view path) {
  auto wide = key_path(path);
  if (!wide) return std::unexpected(wide.error());
  // An empty path would empty the whole hive.
  if (wide->empty()) return std::unexpected(registry_error(kErrorAccessDenied));
  const LSTATUS status = RegDeleteTreeW(root_of(hive), wide->c_str());
  if (status != ERROR_SUCCESS) return fail(status);
  return {};
}

}  // namespace dovra::platform
