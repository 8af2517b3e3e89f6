// Reading a file whole with Win32 calls.
#include <windows.h>

#include <utility>

#include "platform/file_read.hpp"
#include "platform/win32/file_handle.hpp"
#include "platform/win32/win32_util.hpp"

namespace dovra::platform {

namespace {

ReadError failure(DWORD code) {
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return ReadError{.kind = missing ? ReadError::Kind::kMissing : ReadError::Kind::kSystem,
                   .error = win32::os_error(code)};
}

}  // namespace

std::expected<std::string, ReadError> read_file(const std::filesystem::path& path,
                                                const ReadOptions& options) {
  // When only regular files are read, folders open too (backup semantics), so that they are
  // refused as not regular files rather than with an access error; pipes and devices are
  // refused before anything is read.
  win32::FileHandle file(CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, options.regular_only ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL,
      nullptr));
  if (!file.valid()) return std::unexpected(failure(GetLastError()));
  std::size_t expected_size = 0;
  if (options.regular_only || options.max_bytes) {
    if (options.regular_only && GetFileType(file.get()) != FILE_TYPE_DISK) {
      return std::unexpected(ReadError{.kind = ReadError::Kind::kNotRegular});
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) {
      return std::unexpected(failure(GetLastError()));
    }
    if (options.regular_only && ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
                                 (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0)) {
      return std::unexpected(ReadError{.kind = ReadError::Kind::kNotRegular});
    }
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (auto refused = refuse_size(size, options)) return std::unexpected(std::move(*refused));
    expected_size = static_cast<std::size_t>(size);
  }
  std::string out;
  out.reserve(expected_size);
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
      return std::unexpected(failure(GetLastError()));
    }
    if (n == 0) break;
    out.append(buffer, n);
    // A file that grew while it was read is not read past its limit.
    if (auto refused = refuse_size(out.size(), options)) {
      return std::unexpected(std::move(*refused));
    }
  }
  return out;
}

}  // namespace dovra::platform
