// Reading store files with Win32 calls (platform/file_replace.hpp replaces them).
#include <windows.h>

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
