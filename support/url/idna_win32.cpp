/*
 * Widens the UTF-8 domain to UTF-16, cuts it at each label separator and joins the converted
 * labels with plain dots. ASCII labels are lower-cased here and skip the system; only labels with
 * other characters go through IdnToAscii. A failure in the widening or in one label makes the
 * whole result nullopt.
 */
#include "support/url/idna_win32.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <climits>

namespace dovra::url::detail {
namespace {

std::optional<std::wstring> widen(std::string_view text) {
  // MultiByteToWideChar reports an error for a zero length, so empty text is answered before the
  // call.
  if (text.empty()) return std::wstring();
  if (text.size() > INT_MAX / 2) return std::nullopt;
  const int size = static_cast<int>(text.size());
  // A null buffer makes the first call only measure. MB_ERR_INVALID_CHARS makes ill-formed UTF-8
  // return 0 instead of replacement characters.
  const int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), length) !=
      length) {
    return std::nullopt;
  }
  return out;
}

// The full stops that UTS #46 maps to U+002E.
bool is_label_separator(wchar_t c) {
  return c == L'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61;
}

bool is_ascii(std::wstring_view label) {
  for (wchar_t c : label) {
    if (c >= 0x80) return false;
  }
  return true;
}

// An all-ASCII text lower-cased, or nothing when some unit is not ASCII.
std::optional<std::string> narrow_lower(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (c >= 0x80) return std::nullopt;
    char ch = static_cast<char>(c);
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    out.push_back(ch);
  }
  return out;
}

std::optional<std::string> label_to_ascii(std::wstring_view label) {
  // Empty labels also end here and come back empty, as IdnToAscii would refuse them.
  if (is_ascii(label)) return narrow_lower(label);
  const int size = static_cast<int>(label.size());
  const int length = IdnToAscii(0, label.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  if (IdnToAscii(0, label.data(), size, out.data(), length) <= 0) return std::nullopt;
  while (!out.empty() && out.back() == L'\0') out.pop_back();
  return narrow_lower(out);
}

}  // namespace

std::optional<std::string> system_domain_to_ascii(std::string_view domain) {
  const auto wide = widen(domain);
  if (!wide) return std::nullopt;
  std::string out;
  std::size_t start = 0;
  // A trailing separator gives one more turn with an empty label, so "a." stays "a.".
  while (true) {
    std::size_t end = start;
    while (end < wide->size() && !is_label_separator((*wide)[end])) ++end;
    auto label = label_to_ascii(std::wstring_view(*wide).substr(start, end - start));
    if (!label) return std::nullopt;
    out += *label;
    if (end == wide->size()) break;
    out.push_back('.');
    start = end + 1;
  }
  return out;
}

}  // namespace dovra::url::detail
