/*
 * Converts text between UTF-8 and the wide strings of the Windows API and turns error numbers into
 * readable messages. os_error builds on system_message, which narrows the system's wide text
 * before freeing its buffer. Failures give an empty result, or for os_error a text made from the
 * number.
 */
#include "platform/win32/win32_util.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/registry.hpp"

namespace dovra::platform::win32 {

std::optional<std::wstring> widen(std::string_view text) {
  auto wide = utf8_to_utf16(text);
  if (!wide) return std::nullopt;
  // wchar_t is 16 bits on Windows, so the units are copied over one to one.
  return std::wstring(wide->begin(), wide->end());
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // The first call only measures; since the length is passed explicitly, no terminator is counted
  // or written.
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

std::string system_message(std::uint32_t code) {
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t* buffer = nullptr;
  DWORD length = 0;
  // US English first, as the messages are meant to read; then whatever language the system has.
  for (const DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    // With ALLOCATE_BUFFER the system writes a pointer to its own buffer through this argument,
    // hence the cast; LocalFree releases it.
    length = FormatMessageW(kFlags, nullptr, code, language, reinterpret_cast<LPWSTR>(&buffer), 0,
                            nullptr);
    if (length != 0) break;
  }
  if (length == 0 || buffer == nullptr) return {};
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  // text looks into buffer, so the copy must be made before LocalFree.
  std::string out = narrow(text);
  LocalFree(buffer);
  return out;
}

OsError os_error(std::uint32_t code) {
  std::string message = system_message(code);
  if (message.empty()) message = "system error " + std::to_string(code);
  return OsError{static_cast<int>(code), std::move(message)};
}

}  // namespace dovra::platform::win32

namespace dovra::platform {

// On Windows the registry's messages are the system's own.
std::string windows_error_message(std::uint32_t code) {
  return win32::system_message(code);
}

}  // namespace dovra::platform
