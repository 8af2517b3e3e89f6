#include "support/utf8/utf8.hpp"

namespace dovra::utf8 {

Sequence next_sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= s.size()) return {i, false};
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (byte(i) < lo || byte(i) > hi) return {i, false};
  }
  return {length, true};
}

bool is_valid(std::string_view s) {
  while (!s.empty()) {
    const auto [length, valid] = next_sequence(s);
    if (!valid) return false;
    s.remove_prefix(length);
  }
  return true;
}

std::string to_valid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto [length, valid] = next_sequence(s);
    out.append(valid ? s.substr(0, length) : kReplacement);
    s.remove_prefix(length);
  }
  return out;
}

}  // namespace dovra::utf8
