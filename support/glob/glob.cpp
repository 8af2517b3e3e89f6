#include "support/glob/glob.hpp"

#include <cstddef>

namespace dovra::glob {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

struct Decoded {
  char32_t ch;
  std::size_t size;  // bytes consumed; 0 for invalid UTF-8 (one byte is then consumed)
};

// Decodes one UTF-8 scalar value at `pos` (pos < text.size()), rejecting overlong forms,
// surrogates and values above U+10FFFF.
Decoded decode(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t size = 0;
  char32_t ch = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, ch = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, ch = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, ch = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() - pos < size) return {0, 0};
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    ch = (ch << 6) | (b & 0x3F);
  }
  if (ch < min || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return {0, 0};
  return {ch, size};
}

// One character of a label. A byte outside valid UTF-8 becomes a lone surrogate value, which no
// valid pattern character can equal.
Decoded label_char(std::string_view label, std::size_t pos) {
  const Decoded d = decode(label, pos);
  if (d.size != 0) return d;
  return {static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(label[pos])), 1};
}

}  // namespace

bool Pattern::Class::contains(char32_t c) const {
  bool found = false;
  for (const auto& [lo, hi] : ranges) {
    if (c >= lo && c <= hi) {
      found = true;
      break;
    }
  }
  return found != negated;
}

std::expected<Pattern, std::string> Pattern::compile(std::string_view pattern) {
  Pattern out;
  out.text_ = std::string(pattern);
  bool wild = false;
  std::size_t pos = 0;

  // Reads one pattern character at `pos`, honouring a backslash escape.
  auto next_char = [&](char32_t& ch) -> std::expected<void, std::string> {
    if (pattern[pos] == '\\') {
      if (pos + 1 == pattern.size()) {
        return std::unexpected("unfinished escape at the end of the pattern, position " +
                               std::to_string(pos));
      }
      ++pos;
    }
    const Decoded d = decode(pattern, pos);
    if (d.size == 0) {
      return std::unexpected("invalid UTF-8 in the pattern at position " + std::to_string(pos));
    }
    ch = d.ch;
    pos += d.size;
    return {};
  };

  while (pos < pattern.size()) {
    const char c = pattern[pos];
    if (c == '*') {
      wild = true;
      ++pos;
      if (out.tokens_.empty() || out.tokens_.back().kind != Kind::kStar) {
        out.tokens_.push_back({Kind::kStar});
      }
    } else if (c == '?') {
      wild = true;
      ++pos;
      out.tokens_.push_back({Kind::kAny});
    } else if (c == '[') {
      wild = true;
      const std::size_t open = pos++;
      Class cls;
      if (pos < pattern.size() && pattern[pos] == '!') {
        cls.negated = true;
        ++pos;
      }
      bool first = true;
      while (true) {
        if (pos >= pattern.size()) {
          return std::unexpected("unclosed character class starting at position " +
                                 std::to_string(open));
        }
        if (pattern[pos] == ']' && !first) {
          ++pos;
          break;
        }
        first = false;
        const std::size_t member = pos;
        char32_t lo = 0;
        if (auto r = next_char(lo); !r) return std::unexpected(r.error());
        char32_t hi = lo;
        // A '-' between two members makes a range; before ']' it is a member itself.
        if (pos + 1 < pattern.size() && pattern[pos] == '-' && pattern[pos + 1] != ']') {
          ++pos;
          if (auto r = next_char(hi); !r) return std::unexpected(r.error());
          if (hi < lo) {
            return std::unexpected("empty range in character class at position " +
                                   std::to_string(member));
          }
        }
        cls.ranges.emplace_back(lo, hi);
      }
      out.tokens_.push_back({Kind::kClass, 0, static_cast<std::uint32_t>(out.classes_.size())});
      out.classes_.push_back(std::move(cls));
    } else {
      char32_t ch = 0;
      const std::size_t start = pos;
      if (auto r = next_char(ch); !r) return std::unexpected(r.error());
      out.tokens_.push_back({Kind::kChar, ch});
      // Keep the unescaped bytes for the literal fast path.
      out.literal_text_.append(pattern.substr(start, pos - start).substr(c == '\\' ? 1 : 0));
    }
  }
  out.literal_ = !wild;
  if (wild) out.literal_text_.clear();
  return out;
}

bool Pattern::token_matches(const Token& token, char32_t c) const {
  switch (token.kind) {
    case Kind::kChar:
      return token.ch == c;
    case Kind::kAny:
      return true;
    case Kind::kClass:
      return classes_[token.cls].contains(c);
    case Kind::kStar:
      break;
  }
  return false;
}

bool Pattern::matches(std::string_view label) const {
  if (literal_) return label == literal_text_;

  // Left to right; on a mismatch the most recent '*' takes one more character and matching
  // resumes after it. Every other token matches exactly one character, so one backtrack point
  // is enough.
  std::size_t t = 0;
  std::size_t s = 0;
  std::size_t star_t = kNone;
  std::size_t star_s = 0;
  while (s < label.size()) {
    if (t < tokens_.size() && tokens_[t].kind == Kind::kStar) {
      star_t = ++t;
      star_s = s;
      continue;
    }
    if (t < tokens_.size()) {
      const Decoded d = label_char(label, s);
      if (token_matches(tokens_[t], d.ch)) {
        ++t;
        s += d.size;
        continue;
      }
    }
    if (star_t == kNone) return false;
    star_s += label_char(label, star_s).size;
    s = star_s;
    t = star_t;
  }
  while (t < tokens_.size() && tokens_[t].kind == Kind::kStar) ++t;
  return t == tokens_.size();
}

}  // namespace dovra::glob
