/*
 * Converts text between UTF-8 and the UTF-16LE bytes a registry value holds, and turns Windows
 * error numbers into errors with a printable text. Writing runs from set_string through
 * registry_string_data and utf8_to_utf16 to the key; reading runs back through registry_string and
 * utf16_to_utf8. Both converters are strict: one ill-formed sequence makes the whole result empty,
 * with no replacement characters. The functions share no state, so they can be called in any
 * order.
 */
#include "platform/registry.hpp"

#include <fmt/format.h>

namespace dovra::platform {

#ifndef _WIN32
// The texts Windows gives for these numbers (on Windows: FormatMessageW, win32/win32_util.cpp).
std::string windows_error_message(std::uint32_t code) {
  switch (code) {
    case kErrorFileNotFound:
      return "The system cannot find the file specified.";
    case kErrorPathNotFound:
      return "The system cannot find the path specified.";
    case kErrorAccessDenied:
      return "Access is denied.";
    case kErrorInvalidParameter:
      return "The parameter is incorrect.";
    case kErrorBadPathname:
      return "The specified path is invalid.";
    case kErrorRegistryCorrupt:
      return "The registry is corrupted. The structure of one of the files containing registry "
             "data is corrupted, or the system's memory image of the file is corrupted, or the "
             "file could not be recovered because the alternate copy or log was absent or "
             "corrupted.";
    case kErrorRegistryIoFailed:
      return "An I/O operation initiated by the registry failed unrecoverably. The registry "
             "could not read in, or write out, or flush, one of the files that contain the "
             "system's image of the registry.";
    case kErrorKeyDeleted:
      return "Illegal operation attempted on a registry key that has been marked for deletion.";
    // The empty text makes describe fall back to the bare number.
    default:
      return {};
  }
}
#endif

RegistryError registry_error(std::uint32_t code) {
  return RegistryError{code, windows_error_message(code)};
}

std::string describe(const RegistryError& error) {
  // Only the low 16 bits of the code are kept under the Win32 prefix: 1018 is 0x3FA and gives
  // 0x800703FA.
  const std::uint32_t hresult = 0x80070000u | (error.code & 0xFFFFu);
  if (error.message.empty()) return fmt::format("0x{:08X}", hresult);
  return fmt::format("{} (0x{:08X})", error.message, hresult);
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // Enough for any input, since no UTF-8 sequence yields more units than it has bytes.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    std::size_t length = 0;
    // The smallest code point that needs this many bytes. It rejects overlong forms: C0 80 decodes
    // to 0, which is below 0x80.
    char32_t min = 0;
    if (byte < 0x80) {
      cp = byte, length = 1, min = 0;
    } else if ((byte & 0xE0) == 0xC0) {
      cp = byte & 0x1F, length = 2, min = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
      cp = byte & 0x0F, length = 3, min = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
      cp = byte & 0x07, length = 4, min = 0x10000;
    } else {
      // A continuation byte in lead position, or F8 to FF, starts no sequence.
      return std::nullopt;
    }
    // Must come before the loop below, which reads up to text[i + length - 1].
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Surrogates are refused even when encoded as three bytes, and so is F4 90 80 80, which
    // decodes to 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    if (cp >= 0x10000) {
      // The remaining 20 bits are split ten and ten: U+1F600 leaves 0xF600, which gives D83D and
      // DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A low surrogate seen here has no high one before it, because a valid pair is consumed whole
    // by the extra increment below.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= text.size()) return std::nullopt;
      const char32_t low = text[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Reverses the split in utf8_to_utf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // Four, six and six bits: U+20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> registry_string_data(std::string_view text) {
  auto wide = utf8_to_utf16(text);
  if (!wide) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve((wide->size() + 1) * 2);
  // Added even to an empty text, which is therefore stored as two zero bytes and not as empty
  // data.
  wide->push_back(u'\0');
  for (char16_t unit : *wide) {
    // Low byte first whatever the byte order of the host: 0x20AC is stored as AC 20.
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return out;
}

std::optional<std::string> registry_string(const RegistryValue& value) {
  if (value.type != kRegSz && value.type != kRegExpandSz) return std::nullopt;
  // An even size keeps data[i + 1] in range below. Empty data passes and reads as an empty text.
  if (value.data.size() % 2 != 0) return std::nullopt;
  std::u16string wide;
  for (std::size_t i = 0; i < value.data.size(); i += 2) {
    wide.push_back(static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8)));
  }
  while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
  // Only trailing NULs were dropped; one inside the text is kept and converted like any other
  // unit.
  return utf16_to_utf8(wide);
}

// The text is converted before the key is touched, so ill-formed UTF-8 fails with
// kErrorInvalidParameter and leaves the stored value as it was. The type is passed on unchecked.
std::expected<void, RegistryError> set_string(RegistryKey& key, std::string_view name,
                                              std::string_view text, std::uint32_t type) {
  auto data = registry_string_data(text);
  if (!data) return std::unexpected(registry_error(kErrorInvalidParameter));
  return key.set_value(name, type, *data);
}

}  // namespace dovra::platform
