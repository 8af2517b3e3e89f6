// The executable path as the registration writes it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovra::deep_link {

// Drops the extended-length prefix "\\?\" from a drive-letter path when the ordinary form names
// exactly the same file: every component after "X:\" is a plain name (not "." or ".."), valid
// Unicode of at most 255 UTF-16 units, free of control characters and of " * / : < > ? \ |,
// not ending in a space or a dot, and not a reserved device name (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM1-9, LPT1-9 and their superscript-digit forms, with or without an extension,
// in any case). Nothing when the prefix is absent or has to stay.
std::optional<std::string> strip_verbatim_prefix(std::string_view path);

// The running executable's final path as text; "{message} (os error {code})" on failure.
std::expected<std::string, std::string> executable_path_text();

}  // namespace dovra::deep_link
