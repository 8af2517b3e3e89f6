// The Windows platform: the real system calls behind platform.hpp. Texts cross the API as
// UTF-16 and reach the rest of the program as UTF-8.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h:
#include <bcrypt.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/platform.hpp"
#include "platform/url_schemes.hpp"
#include "platform/win32/file_handle.hpp"
#include "platform/win32/win32_registry.hpp"
#include "platform/win32/win32_util.hpp"

namespace dovra::platform {

namespace {

using win32::os_error;

OsError last_error() {
  return os_error(GetLastError());
}

// Calls `get(buffer, size)`, a W function that returns the length it wrote (without the NUL) or,
// when the buffer is too small, the size it needs; grows the buffer until the text fits.
template <typename Get>
std::optional<std::wstring> grow_until_fits(Get get, DWORD first_size = MAX_PATH) {
  std::wstring buffer(first_size, L'\0');
  for (int attempt = 0; attempt < 16; ++attempt) {
    const DWORD length = get(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(std::max<std::size_t>(length + 1, buffer.size() * 2));
  }
  return std::nullopt;
}

class Win32Platform final : public Platform {
 public:
  std::expected<std::filesystem::path, OsError> known_folder(KnownFolder folder) override {
    const KNOWNFOLDERID& id =
        folder == KnownFolder::kRoamingAppData ? FOLDERID_RoamingAppData : FOLDERID_LocalAppData;
    wchar_t* path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    if (FAILED(result)) {
      CoTaskMemFree(path);
      return std::unexpected(os_error(static_cast<std::uint32_t>(result)));
    }
    std::filesystem::path out(path);
    CoTaskMemFree(path);
    if (!out.is_absolute()) return std::unexpected(os_error(ERROR_PATH_NOT_FOUND));
    return out;
  }

  std::optional<std::string> get_env(std::string_view name) override {
    const auto wide_name = win32::widen(name);
    if (!wide_name || wide_name->empty()) return std::nullopt;
    // GetEnvironmentVariableW returns the size it needs, NUL included, when the buffer is short.
    std::wstring buffer(256, L'\0');
    while (true) {
      SetLastError(ERROR_SUCCESS);
      const DWORD length = GetEnvironmentVariableW(wide_name->c_str(), buffer.data(),
                                                   static_cast<DWORD>(buffer.size()));
      if (length == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (length < buffer.size()) {
        buffer.resize(length);
        return win32::narrow(buffer);
      }
      buffer.resize(length);
    }
  }

  // _wputenv_s changes the C runtime's copy and the process environment the system reads (and
  // passes on to child processes) together. As on Windows, an empty value removes the variable.
  std::expected<void, OsError> set_env(std::string_view name, std::string_view value) override {
    const auto wide_name = win32::widen(name);
    const auto wide_value = win32::widen(value);
    if (!wide_name || !wide_value || wide_name->empty() ||
        wide_name->find(L'=') != std::wstring::npos) {
      return std::unexpected(OsError::from_errno(EINVAL));
    }
    if (const errno_t error = _wputenv_s(wide_name->c_str(), wide_value->c_str()); error != 0) {
      return std::unexpected(OsError::from_errno(error));
    }
    return {};
  }

  // The command line as the system recorded it, split by the system's own rules.
  std::vector<std::string> args() override {
    int count = 0;
    wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
    if (list == nullptr) return {};
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(win32::narrow(list[i]));
    LocalFree(list);
    return out;
  }

  // The final path of the module file, in the extended-length form GetFinalPathNameByHandleW
  // gives ("\\?\C:\..."); callers that need the plain form take the prefix off.
  std::expected<std::filesystem::path, OsError> executable_path() override {
    const auto module = grow_until_fits([](wchar_t* buffer, DWORD size) -> DWORD {
      const DWORD length = GetModuleFileNameW(nullptr, buffer, size);
      // A truncated name fills the whole buffer: ask for a larger one.
      return length == size ? size : length;
    });
    if (!module) return std::unexpected(last_error());
    const win32::FileHandle file(
        CreateFileW(module->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    const auto final_path = grow_until_fits([&file](wchar_t* buffer, DWORD size) -> DWORD {
      return GetFinalPathNameByHandleW(file.get(), buffer, size,
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    });
    if (!final_path) return std::unexpected(last_error());
    return std::filesystem::path(*final_path);
  }

  std::filesystem::path temp_dir() override {
    auto path = grow_until_fits(
        [](wchar_t* buffer, DWORD size) -> DWORD { return GetTempPathW(size, buffer); });
    if (!path || path->empty()) return std::filesystem::path(L"C:\\Windows\\Temp");
    // GetTempPathW ends the folder with a backslash; a drive root keeps it.
    if (path->size() > 3 && path->back() == L'\\') path->pop_back();
    return std::filesystem::path(*path);
  }

  std::expected<void, OsError> random_bytes(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
      const NTSTATUS status =
          BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
      if (status < 0) {
        // NTSTATUS numbers have no system message text.
        const auto code = static_cast<std::uint32_t>(status);
        char text[64];
        std::snprintf(text, sizeof text, "BCryptGenRandom failed (0x%08X)", code);
        return std::unexpected(OsError{static_cast<int>(code), text});
      }
      done += chunk;
    }
    return {};
  }

  // The shell's "open" verb on the program, with no owner window and no working folder.
  std::expected<void, OsError> shell_execute(const std::filesystem::path& program,
                                             std::string_view parameters) override {
    const auto wide_parameters = win32::widen(parameters);
    if (!wide_parameters) return std::unexpected(os_error(ERROR_INVALID_PARAMETER));
    if (program.empty()) return std::unexpected(os_error(ERROR_FILE_NOT_FOUND));
    // Shell extensions may need COM on the calling thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SetLastError(ERROR_SUCCESS);
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
        nullptr, L"open", program.c_str(),
        wide_parameters->empty() ? nullptr : wide_parameters->c_str(), nullptr, SW_SHOW));
    const DWORD error = GetLastError();
    if (SUCCEEDED(com)) CoUninitialize();
    if (result > 32) return {};
    // Values up to 32 are the shell's error numbers, most of them Windows error numbers too.
    return std::unexpected(os_error(error != ERROR_SUCCESS ? error : static_cast<DWORD>(result)));
  }
};

}  // namespace

std::unique_ptr<Platform> make_native() {
  return std::make_unique<Win32Platform>();
}

Registry& native_registry() {
  static Win32Registry registry;
  return registry;
}

UrlSchemes& native_url_schemes() {
  static RegistryUrlSchemes schemes(native_registry());
  return schemes;
}

// The arguments come from GetCommandLineW (args()), which keeps text that the narrow argv of
// the C runtime cannot hold.
void record_args(int, char**) {}

std::string system_message(std::uint32_t code) {
  return win32::system_message(code);
}

}  // namespace dovra::platform
