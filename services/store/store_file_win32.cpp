// Replacing and reading store files with Win32 calls. The new contents go to a file beside the
// store, flushed to the disk, which MoveFileExW then puts in the store's place in one step
// (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH): a reader or a crash sees the old
// contents or the new ones, never a mix.
#include <windows.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "platform/win32/win32_util.hpp"
#include "services/store/store_file.hpp"

namespace dovra::store {

namespace {

std::string os_message(DWORD code) {
  std::string message = platform::win32::system_message(code);
  if (message.empty()) return fmt::format("system error {}", code);
  return message;
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  bool close() {
    if (!valid()) return true;
    const bool closed = CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE h_;
};

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& given,
                                              std::string_view bytes) {
  const auto target = final_target(given);
  if (!target) return std::unexpected(target.error());
  const std::filesystem::path& path = *target;
  static std::atomic<unsigned> counter{0};
  const std::string suffix =
      fmt::format(".{}-{}.tmp", GetCurrentProcessId(), counter.fetch_add(1));  // ASCII
  const std::filesystem::path temp =
      path.parent_path() /
      (L"." + path.filename().wstring() + std::wstring(suffix.begin(), suffix.end()));
  Handle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(os_message(GetLastError()));
  const auto fail = [&](DWORD code) -> std::expected<void, std::string> {
    file.close();
    DeleteFileW(temp.c_str());
    return std::unexpected(os_message(code));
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
    return std::unexpected(os_message(code));
  }
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(os_message(GetLastError()));
  std::string out;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
      return std::unexpected(os_message(GetLastError()));
    }
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

}  // namespace dovra::store
