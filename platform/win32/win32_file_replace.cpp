// Replacing a file with Win32 calls. The new contents go to a file beside the target, flushed to
// the disk, which MoveFileExW then puts in the target's place in one step
// (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH): a reader or a crash sees the old
// contents or the new ones, never a mix.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "platform/file_replace.hpp"
#include "platform/win32/file_handle.hpp"
#include "platform/win32/win32_util.hpp"

namespace dovra::platform {

namespace {

using win32::FileHandle;

// A temporary file of this process left behind by a crash may hold the next name: so many names
// are tried before giving up.
constexpr int kNameTries = 100;

}  // namespace

std::expected<void, OsError> replace_file(const std::filesystem::path& given,
                                          std::string_view bytes, const ReplaceOptions& options) {
  auto target = written_file(given, options);
  if (!target) return std::unexpected(target.error());
  const std::filesystem::path& path = *target;
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp;
  HANDLE created = INVALID_HANDLE_VALUE;
  for (int tries = 0;; ++tries) {
    const std::string suffix =
        fmt::format(".{}-{}.tmp", GetCurrentProcessId(), counter.fetch_add(1));  // ASCII
    temp = path.parent_path() /
           (L"." + path.filename().wstring() + std::wstring(suffix.begin(), suffix.end()));
    created = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created != INVALID_HANDLE_VALUE) break;
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS || tries + 1 == kNameTries) {
      return std::unexpected(win32::os_error(code));
    }
  }
  FileHandle file(created);
  const auto fail = [&](DWORD code) -> std::expected<void, OsError> {
    file.close();
    DeleteFileW(temp.c_str());
    return std::unexpected(win32::os_error(code));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr)) {
      return fail(GetLastError());
    }
    done += written;
  }
  if (!FlushFileBuffers(file.get())) return fail(GetLastError());
  if (!file.close()) return fail(GetLastError());
  if (!MoveFileExW(temp.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    DeleteFileW(temp.c_str());
    return std::unexpected(win32::os_error(code));
  }
  return {};
}

}  // namespace dovra::platform
