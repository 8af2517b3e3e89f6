/*
 * Turns the host of a URL into its canonical text and tells which kind of host it is. parse_host()
 * picks the route: a leading bracket means IPv6, a non-special host is percent-encoded as it
 * stands, and the rest is percent-decoded, passed through domain_to_ascii() and then tested for
 * being IPv4. Names that the ASCII fast path can't handle go to the platform's IDNA code. IP
 * addresses are parsed to numbers and written back, so different spellings of one address give the
 * same text. The result lands in the caller's `out`, which should not be used after an error.
 */
#include "support/url/host.hpp"

#ifdef _WIN32
#include "support/url/idna_win32.hpp"
#else
#include <unicode/uidna.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#endif

#include <array>
#include <cstdint>
#include <optional>

#include "support/url/encode_sets.hpp"

namespace dovra::url::detail {
namespace {

constexpr std::string_view kInvalidDomain = "invalid international domain name";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";

// The length is given explicitly because the text starts with a NUL, which would otherwise end it
// at once.
constexpr std::string_view kForbiddenHostBytes{"\0\t\n\r #/:<>?@[\\]^|", 17};

constexpr std::array<bool, 256> make_forbidden_table(bool domain) {
  std::array<bool, 256> table{};
  for (char c : kForbiddenHostBytes) table[static_cast<unsigned char>(c)] = true;
  if (domain) {
    for (unsigned c = 0; c <= 0x1F; ++c) table[c] = true;
    // Domains have been percent-decoded by the time they are checked, so a '%' still there is
    // refused; opaque hosts may contain one.
    table['%'] = true;
    table[0x7F] = true;
  }
  return table;
}

constexpr std::array<bool, 256> kForbiddenHost = make_forbidden_table(false);
constexpr std::array<bool, 256> kForbiddenDomain = make_forbidden_table(true);

bool is_ascii_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
}

// ---- IPv4 ----------------------------------------------------------------------------------

// Values above 2^32 are all alike to the IPv4 parser: they fail. Saturating there keeps huge
// inputs from overflowing.
constexpr std::uint64_t kIpv4Saturated = std::uint64_t{1} << 40;

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal; nothing when the text is not
// a number in its radix.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" alone leaves no digits and reads as 0. A lone "0" is too short for the octal branch and
  // reads as decimal 0.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : text) {
    const int digit = hex_value(static_cast<unsigned char>(ch));
    if (digit < 0 || unsigned(digit) >= radix) return std::nullopt;
    value = value * radix + unsigned(digit);
    if (value > kIpv4Saturated) value = kIpv4Saturated;
  }
  return value;
}

// Whether the last label (ignoring one trailing empty label) is a number, which makes the host
// an IPv4 address or a failure.
bool ends_in_a_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
    if (host.empty()) return false;
  }
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char ch : last) all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(ch));
  // Digits are enough even when they form no valid number: "a.08" goes on to parse_ipv4() and
  // fails there instead of passing as a domain.
  if (all_digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view host) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    // For the last part `dot` is npos, and substr() cuts the huge length down to what is left. An
    // empty part, as in "1..2", fails in parse_ipv4_number().
    const std::string_view part = host.substr(start, dot - start);
    // Checked before the store below, so a fifth part can't write past the array.
    if (count == 4) return std::unexpected(std::string(kInvalidIpv4));
    const std::optional<std::uint64_t> number = parse_ipv4_number(part);
    if (!number) return std::unexpected(std::string(kInvalidIpv4));
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::unexpected(std::string(kInvalidIpv4));
  }
  const std::uint64_t last = numbers[count - 1];
  // The last number fills all the bytes that the earlier ones leave. For "192.168.1" count is 3,
  // so the last may go up to 65535, and the sum (192 << 24) + (168 << 16) + 1 is 192.168.0.1.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) {
    return std::unexpected(std::string(kInvalidIpv4));
  }
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

void serialize_ipv4(std::uint32_t address, std::string& out) {
  out.clear();
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
}

// ---- IPv6 ----------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Pieces are filled from the left. `compress` remembers the index just after a "::", and the
// pieces from there on are moved to the end once it is known how many there are.
std::expected<Ipv6, std::string> parse_ipv6(std::string_view input) {
  const auto fail = [] { return std::unexpected(std::string(kInvalidIpv6)); };
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = input.size();
  const auto at = [&](std::size_t i) -> int {
    return i < n ? static_cast<unsigned char>(input[i]) : -1;
  };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    // The "::" takes up a piece of its own, which stays zero, so it stands for at least one zero
    // piece and "1:2:3:4::5:6:7:8" is refused as too long.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail();
    if (at(p) == ':') {
      // A second "::" would leave it open how many zeros each of them stands for.
      if (compress) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<unsigned char>(at(p))) >= 0) {
      value = value * 16 + unsigned(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return fail();
      // These digits were just read as hexadecimal, so go back and read them again as decimal.
      p -= length;
      // The four bytes need two pieces, so at most six may come before them.
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return fail();
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A digit after a leading 0, as in "01", is refused; a lone 0 is accepted.
            return fail();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail();
          ++p;
        }
        address[piece] = std::uint16_t(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // Something has to follow a single ':'. If it is the second ':' of a "::", the top of the
      // loop deals with it.
      if (at(p) == -1) return fail();
    } else if (at(p) != -1) {
      return fail();
    }
    address[piece] = std::uint16_t(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      // "1::2:3" is stored as 1,0,2,3 with compress 2 and swaps 2. Slot 7 is swapped with slot 3,
      // then slot 6 with slot 2, which gives 1,0,0,0,0,0,2,3.
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  return address;
}

void serialize_ipv6(const Ipv6& address, std::string& out) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8;
  // Starting at 1 leaves a single zero piece written as "0", and the strict comparison below keeps
  // the first of equally long runs. Without such a run best_start stays 8, which no index reaches.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.assign(1, '[');
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before has already written one ':', so only a run at the very start needs both.
      // 1,0,0,0,0,0,2,3 gives "[1::2:3]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const std::uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 0xF;
      // Leading zero digits are skipped, but the last digit is written regardless, so a zero piece
      // shows as "0".
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

// ---- Domains -------------------------------------------------------------------------------

#ifdef _WIN32
// Windows has no ICU: the system's IdnToAscii does the mapping and Punycode (idna_win32.cpp).
std::expected<std::string, std::string> idna_to_ascii(std::string_view domain) {
  auto converted = system_domain_to_ascii(domain);
  if (!converted) return std::unexpected(std::string(kInvalidDomain));
  return std::move(*converted);
}
#else
const UIDNA* uts46() {
  // One converter for the whole process; ICU's UTS #46 object is immutable and thread-safe.
  static const UIDNA* const converter = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    // A failed open is remembered as null, so idna_to_ascii() then refuses its input for the rest
    // of the process.
    return U_FAILURE(status) ? nullptr : idna;
  }();
  return converter;
}

// A label that merely looks like Punycode ("xn--" followed by text that does not decode to a
// valid label) is kept as it is, as browsers do.
constexpr std::uint32_t kKeptLabelErrors = UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL;

// Errors ICU reports that the URL Standard's non-strict ToASCII does not make fatal:
// CheckHyphens and VerifyDnsLength are off, and kept "xn--" labels.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
    kKeptLabelErrors;

// Whether UTS #46 mapping turns some code point of `domain` into U+FFFD, which is what it does
// with disallowed code points (and ill-formed UTF-8 reads as U+FFFD to begin with).
bool maps_to_replacement_character(std::string_view domain) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* mapping = unorm2_getInstance(nullptr, "uts46", UNORM2_COMPOSE, &status);
  // A failure answers true, which makes the caller refuse the domain.
  if (U_FAILURE(status)) return true;
  int32_t length = 0;
  // This call only measures: without a buffer it gives the length and an overflow status. That
  // status has to be cleared before the real call, since ICU functions do nothing when handed a
  // failing one. The normalization below works the same way.
  u_strFromUTF8WithSub(nullptr, 0, &length, domain.data(), static_cast<int32_t>(domain.size()),
                       0xFFFD, nullptr, &status);
  std::u16string utf16(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), length, &length, domain.data(),
                       static_cast<int32_t>(domain.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return true;
  const int32_t mapped_length =
      unorm2_normalize(mapping, utf16.data(), length, nullptr, 0, &status);
  std::u16string mapped(static_cast<std::size_t>(mapped_length), u'\0');
  status = U_ZERO_ERROR;
  unorm2_normalize(mapping, utf16.data(), length, mapped.data(), mapped_length, &status);
  if (U_FAILURE(status)) return true;
  return mapped.find(u'\uFFFD') != std::u16string::npos;
}

std::expected<std::string, std::string> idna_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::unexpected(std::string(kInvalidDomain));
  // ICU takes lengths as int32_t. A quarter of the maximum leaves room for the output buffer of
  // twice the size plus 16.
  if (domain.size() > INT32_MAX / 4) return std::unexpected(std::string(kInvalidDomain));
  std::string out(domain.size() * 2 + 16, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  // `length` now holds the size needed. The second call starts with a fresh info and status, so
  // nothing from the first attempt is carried over.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(length));
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                    out.data(), static_cast<int32_t>(out.size()), &info, &status);
  }
  // Failures of the call show in status and problems with the name in info.errors, so both have to
  // be checked.
  if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) {
    return std::unexpected(std::string(kInvalidDomain));
  }
  out.resize(static_cast<std::size_t>(length));
  if ((info.errors & kKeptLabelErrors) != 0) {
    // ICU marks an all-LDH "xn--" label that does not decode to a valid label by appending
    // U+FFFD; the label itself is kept. Once it is certain that no U+FFFD came from the input,
    // every U+FFFD in the output is such a mark.
    static constexpr std::string_view kMark = "\xEF\xBF\xBD";
    if (out.find(kMark) != std::string::npos) {
      if (maps_to_replacement_character(domain)) {
        return std::unexpected(std::string(kInvalidDomain));
      }
      // Erasing moves the rest of the text down, so the search resumes at the same position.
      for (std::size_t at = out.find(kMark); at != std::string::npos; at = out.find(kMark, at)) {
        out.erase(at, kMark.size());
      }
    }
  }
  return out;
}
#endif

}  // namespace

// `domain` must not be a view of `out`, which is resized before the text is read.
std::expected<void, std::string> domain_to_ascii(std::string_view domain, std::string& out) {
  // ASCII domains without a label starting with "xn--" only need lower-casing: UTS #46 maps
  // nothing else in ASCII when STD3 rules are off, and the Bidi and joiner rules never fire.
  out.resize(domain.size());
  char* const ascii = out.data();
  bool needs_idna = false;
  bool forbidden = false;
  bool label_start = true;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const auto c = static_cast<unsigned char>(domain[i]);
    // "xn--" counts only at the start of a label and in either case: "XN--a" goes to IDNA,
    // "axn--a" does not. The size check keeps the look-ahead within the view.
    if (c >= 0x80 ||
        (label_start && (c | 0x20) == 'x' && domain.size() - i >= 4 &&
         (domain[i + 1] | 0x20) == 'n' && domain[i + 2] == '-' && domain[i + 3] == '-')) {
      // What was copied so far is dropped, and the whole domain is converted from its start.
      needs_idna = true;
      break;
    }
    ascii[i] = ascii_lower(static_cast<char>(c));
    forbidden = forbidden || kForbiddenDomain[c];
    label_start = c == '.';
  }
  if (needs_idna) {
    auto converted = idna_to_ascii(domain);
    if (!converted) return std::unexpected(std::move(converted.error()));
    out = std::move(*converted);
    for (char ch : out) {
      const auto c = static_cast<unsigned char>(ch);
      // A kept "xn--" label may still hold non-ASCII text, which is never a valid result.
      if (c >= 0x80) return std::unexpected(std::string(kInvalidDomain));
      forbidden = forbidden || kForbiddenDomain[c];
    }
  }
  // Mapping can remove characters, so a name made of soft hyphens alone comes out empty.
  if (out.empty()) return std::unexpected(std::string(kInvalidDomain));
  if (forbidden) return std::unexpected("invalid domain character");
  return {};
}

std::expected<HostKind, std::string> parse_host(std::string_view input, bool special,
                                                std::string& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(std::string(kInvalidIpv6));
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(std::move(address.error()));
    serialize_ipv6(*address, out);
    return HostKind::kIpv6;
  }
  if (!special) {
    out.clear();
    for (char ch : input) {
      const auto c = static_cast<unsigned char>(ch);
      if (kForbiddenHost[c]) return std::unexpected("invalid host character");
      // Escapes already in the host stay as they are, while the two UTF-8 bytes of "é" become
      // "%C3%A9".
      append_byte(out, c, EncodeSet::kC0Control);
    }
    return out.empty() ? HostKind::kEmpty : HostKind::kOpaque;
  }
  if (input.empty()) return std::unexpected("empty host");
  // Declared outside the branch because `input` may become a view of it and is used further down.
  std::string decoded;
  if (input.find('%') != std::string_view::npos) {
    // Decoding comes before the check for forbidden bytes, so "a%2Fb" is refused for its '/', and
    // "%2541" for the '%' that is left after one round.
    decoded = percent_decode(input);
    input = decoded;
  }
  if (auto ascii = domain_to_ascii(input, out); !ascii) return std::unexpected(ascii.error());
  // The test needs the converted text, in which full-width digits have already become ASCII ones.
  // "0x7F.1" ends up as 127.0.0.1.
  if (ends_in_a_number(out)) {
    auto address = parse_ipv4(out);
    if (!address) return std::unexpected(std::move(address.error()));
    serialize_ipv4(*address, out);
    return HostKind::kIpv4;
  }
  return HostKind::kDomain;
}

}  // namespace dovra::url::detail
