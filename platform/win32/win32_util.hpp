// Small helpers shared by the Win32 platform files: UTF-8 <-> UTF-16 at the API boundary and
// the system's message texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace dovra::platform::win32 {

// UTF-8 to the wide strings of the W functions; nothing for ill-formed input.
std::optional<std::wstring> widen(std::string_view text);
// Wide text from the system to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);
// FormatMessageW's text for a Windows error number or HRESULT (US English when the system has
// it), without the trailing line break; empty when the system has none.
std::string system_message(std::uint32_t code);
// A Windows error number as an OsError: the number and its system_message, or "system error N"
// when the system has no text for it.
OsError os_error(std::uint32_t code);

}  // namespace dovra::platform::win32
