// Reading store files with Win32 calls (platform/file_replace.hpp replaces them).
#include <windows.h>

#include "platform/win32/file_handle.hpp"
#include "platform/win32/win32_util.hpp"
#include "services/store/store_file.hpp"

namespace dovra::store {

namespace {

using platform::win32::FileHandle;

ReadFailure failure(DWORD code) {
  // Windows reports an absent last name and an absent folder on the way to it with different
  // codes; both count as missing. Others, such as a sharing violation, do not.
  return ReadFailure{.missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND,
                     .message = platform::win32::os_error(code).message};
}

}  // namespace

std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path) {
  // Sharing all three kinds of access lets others write, rename or delete the file while it is
  // being read.
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(failure(GetLastError()));
  std::string out;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
      // The error code is taken before `file` is destroyed on return.
      return std::unexpected(failure(GetLastError()));
    }
    // A successful read of zero bytes is the end of the file.
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

}  // namespace dovra::store
