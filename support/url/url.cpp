/*
 * Turns URL text into one serialized string plus offsets into it. Url::parse cleans the input,
 * run_parser walks it as a state machine that fills a UrlParts record, and UrlBuilder writes the
 * record out in URL order while noting where each piece begins and ends. Accessors such as
 * search() and hash() then cut their answers from that string. The record and the parser's buffers
 * live in a per-thread Scratch, so they must be reset before each parse.
 */
#include "support/url/url.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "support/url/encode_sets.hpp"
#include "support/url/host.hpp"

namespace dovra::url {
namespace {

using detail::append_byte;

// Lies outside 0 to 255, so the end of input can't be confused with any byte, NUL included.
constexpr int kEof = -1;

// The named values are the special schemes; kOther covers the rest, and UrlParts::special() relies
// on that split.
enum class Scheme : std::uint8_t { kOther, kHttp, kHttps, kWs, kWss, kFtp, kFile };

// The comparison is case-sensitive. The parser lower-cases the scheme while collecting it, so
// "HTTP:" still becomes kHttp.
Scheme classify_scheme(std::string_view scheme) {
  if (scheme == "http") return Scheme::kHttp;
  if (scheme == "https") return Scheme::kHttps;
  if (scheme == "ws") return Scheme::kWs;
  if (scheme == "wss") return Scheme::kWss;
  if (scheme == "ftp") return Scheme::kFtp;
  if (scheme == "file") return Scheme::kFile;
  return Scheme::kOther;
}

// The port state drops a port equal to this value. File and non-special schemes have none, so any
// explicit port of theirs is kept.
std::optional<std::uint16_t> default_port(Scheme scheme) {
  switch (scheme) {
    case Scheme::kHttp:
    case Scheme::kWs:
      return 80;
    case Scheme::kHttps:
    case Scheme::kWss:
      return 443;
    case Scheme::kFtp:
      return 21;
    default:
      return std::nullopt;
  }
}

// Takes an int so that the parser can pass kEof, which fails both ranges.
bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(int c) {
  return is_alpha(c) || is_digit(c);
}
char to_lower(int c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// Accepts "C:" and "C|"; the path state rewrites the second form to the first.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// The letter pair must be the whole text or be followed by a delimiter: "C:" and "C|/x" match,
// "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool is_encoded_dot(std::string_view s) {
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E');
}

bool is_single_dot_segment(std::string_view s) {
  return s == "." || is_encoded_dot(s);
}

// Each dot may be literal or encoded, which gives the lengths 2, 4 and 6: "..", ".%2e" or "%2e.",
// and "%2e%2e".
bool is_double_dot_segment(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return (s[0] == '.' && is_encoded_dot(s.substr(1))) ||
             (is_encoded_dot(s.substr(0, 3)) && s[3] == '.');
    case 6:
      return is_encoded_dot(s.substr(0, 3)) && is_encoded_dot(s.substr(3));
    default:
      return false;
  }
}

// Writes `input` to `*out` with ill-formed UTF-8 sequences replaced by U+FFFD, one replacement
// per maximal ill-formed subpart, as the Encoding Standard's UTF-8 decoder does. Without `out`
// it only checks, and returns false at the first ill-formed sequence.
bool repair_utf8(std::string_view input, std::string* out) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  if (out != nullptr) {
    out->clear();
    out->reserve(input.size() + 8);
  }
  bool well_formed = true;
  std::size_t i = 0;
  const std::size_t n = input.size();
  while (i < n) {
    const std::size_t start = i;
    const auto lead = static_cast<unsigned char>(input[i++]);
    std::size_t needed = 0;
    // These bounds apply to the next continuation byte. Some leads narrow them for the second
    // byte, and the loop widens them again for later ones.
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead < 0x80) {
      needed = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
      // surrogate.
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would
      // exceed U+10FFFF.
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    }
    // A lone continuation byte or a byte that never starts a sequence is ill-formed by itself.
    const bool bad_lead = lead >= 0x80 && needed == 0;
    std::size_t seen = 0;
    while (seen < needed && i < n) {
      const auto next = static_cast<unsigned char>(input[i]);
      // The offending byte is not consumed, so it is read again as a lead: E2 82 41 gives one
      // U+FFFD and then "A".
      if (next < lower || next > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++i;
      ++seen;
    }
    if (bad_lead || seen != needed) {
      well_formed = false;
      if (out == nullptr) return false;
      *out += kReplacement;
    } else if (out != nullptr) {
      out->append(input.substr(start, i - start));
    }
  }
  return well_formed;
}

// Strips leading and trailing C0 controls and spaces, removes tabs and newlines, and repairs
// ill-formed UTF-8. Returns a view of `input` when nothing changes, else of `storage`.
std::string_view preprocess(std::string_view input, std::string& storage) {
  // The cast matters where char is signed: bytes from 0x80 up would compare as negative and be
  // trimmed too.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  // One pass finds out whether anything needs changing: bit 1 for tabs and newlines, bit 2 for
  // non-ASCII bytes.
  unsigned found = 0;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    found |= (c == '\t' || c == '\n' || c == '\r') ? 1u : 0u;
    // The shifts give 2 for a byte of 0x80 or more and 0 otherwise: 0xC3 >> 7 is 1, and 1 << 1 is
    // 2.
    found |= c >> 7 << 1;
  }
  const bool has_tab_or_newline = (found & 1u) != 0;
  const bool has_non_ascii = (found & 2u) != 0;
  if (has_tab_or_newline) {
    std::string stripped;
    stripped.reserve(input.size());
    for (char ch : input) {
      if (ch != '\t' && ch != '\n' && ch != '\r') stripped.push_back(ch);
    }
    storage = std::move(stripped);
    input = storage;
  }
  // This runs on the stripped text, because removing a tab can join two halves of a sequence: C3,
  // tab, A9 becomes a valid C3 A9.
  if (has_non_ascii && !repair_utf8(input, nullptr)) {
    // `input` may already view `storage`, and repair_utf8 clears its output first, so the repaired
    // text is built in a separate string.
    std::string repaired;
    repair_utf8(input, &repaired);
    storage = std::move(repaired);
    input = storage;
  }
  return input;
}

// Each state handles the byte at the current position, or the end of input, and chooses the state
// for the next turn.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Classes of bytes that end a run which a state copies unchanged.
enum Stop : std::uint8_t {
  kStopAuthority = 1 << 0,
  kStopHost = 1 << 1,
  kStopPath = 1 << 2,
  kStopOpaquePath = 1 << 3,
  kStopQuery = 1 << 4,
  kStopSpecialQuery = 1 << 5,
  kStopFragment = 1 << 6,
};

// Builds, for each byte value, the set of states whose verbatim run ends at it. A byte that needs
// percent-encoding in a component stops the run there too, so whatever plain_run covers can be
// appended as is.
constexpr std::array<std::uint8_t, 256> make_stop_table() {
  using detail::kEncodeTable;
  using detail::set_bit;
  std::array<std::uint8_t, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    const std::uint8_t sets = kEncodeTable[c];
    const auto is = [c](std::string_view chars) { return chars.find(char(c)) != chars.npos; };
    std::uint8_t stop = 0;
    // The backslash stops runs for all schemes although it is a delimiter only in special URLs. In
    // the others the state takes it as an ordinary byte.
    if (is("@/?#\\")) stop |= kStopAuthority;
    if (is(":[]/?#\\")) stop |= kStopHost;
    if ((sets & set_bit(EncodeSet::kPath)) || is("/\\")) stop |= kStopPath;
    if ((sets & set_bit(EncodeSet::kC0Control)) || is("?# ")) stop |= kStopOpaquePath;
    if (sets & set_bit(EncodeSet::kQuery)) stop |= kStopQuery;
    if (sets & set_bit(EncodeSet::kSpecialQuery)) stop |= kStopSpecialQuery;
    if (sets & set_bit(EncodeSet::kFragment)) stop |= kStopFragment;
    table[c] = stop;
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kStopTable = make_stop_table();

// The number of bytes from `from` on that need no treatment of their own in a state.
std::size_t plain_run(std::string_view in, std::ptrdiff_t from, std::uint8_t stop) {
  // With `from` at the end of the input the count is 0, so the states fall through to their
  // end-of-input branches.
  std::size_t i = static_cast<std::size_t>(from);
  while (i < in.size() && (kStopTable[static_cast<unsigned char>(in[i])] & stop) == 0) ++i;
  return i - static_cast<std::size_t>(from);
}

// The URL record while it is being parsed. The path is kept serialized: "/a/b" for the
// segments ["a", "b"], "/" for [""], "" for no segments; or the opaque path's text.
struct UrlParts {
  std::string scheme;
  // Must agree with `scheme`; set_scheme() updates both together.
  Scheme type = Scheme::kOther;
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::kNone;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  bool opaque_path = false;
  // Kept apart from the text so that "a?" with an empty query differs from "a" with none.
  // has_fragment does the same for "#".
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  bool special() const { return type != Scheme::kOther; }

  // Every field has to be cleared here, since the record is reused and a leftover would show up in
  // the next URL parsed on this thread.
  void reset() {
    scheme.clear();
    type = Scheme::kOther;
    username.clear();
    password.clear();
    host_kind = HostKind::kNone;
    host.clear();
    port.reset();
    path.clear();
    opaque_path = false;
    has_query = false;
    query.clear();
    has_fragment = false;
    fragment.clear();
  }

  void set_scheme(std::string_view text) {
    scheme = text;
    type = classify_scheme(text);
  }
  // Kind and text travel together, because the kind decides whether the builder writes "//" at
  // all.
  void copy_host(const Url& base) {
    host_kind = base.host_kind();
    host = base.hostname();
  }
  void copy_authority(const Url& base) {
    username = base.username();
    password = base.password();
    copy_host(base);
    port = base.port();
  }
  // Keeps the difference between an absent and an empty query: both leave the text empty, but only
  // the second sets has_query.
  void copy_query(const Url& base) {
    const std::optional<std::string_view> q = base.query();
    has_query = q.has_value();
    query = q.value_or(std::string_view());
  }
  void set_empty_host() {
    host_kind = HostKind::kEmpty;
    host.clear();
  }
  void start_query() {
    has_query = true;
    query.clear();
  }
  void start_fragment() {
    has_fragment = true;
    fragment.clear();
  }
  // Removes the last path segment, except a lone drive letter of a file URL.
  void shorten_path() {
    // Without a slash to find, rfind() would return npos and erase() would throw.
    if (path.empty()) return;
    // For a file URL "/C:" stays as it is, so ".." can't climb above the drive.
    if (type == Scheme::kFile && path.size() == 3 &&
        is_normalized_windows_drive_letter(std::string_view(path).substr(1))) {
      return;
    }
    // Cuts from the last slash on: "/a/b" becomes "/a", and "/a" becomes the empty path.
    path.erase(path.rfind('/'));
  }
};

// The working memory of one parse: the record, the text of the component being read, and the
// cleaned input when preprocess() had to change it.
struct Scratch {
  UrlParts url;
  std::string buffer;
  std::string storage;

  // Lets go of memory that an unusually long URL left behind.
  void trim() {
    // clear() usually keeps a string's capacity, so swapping with a fresh string is what gives the
    // memory back. Strings up to kKeptCapacity are kept for reuse.
    for (std::string* s : {&url.scheme, &url.username, &url.password, &url.host, &url.path,
                           &url.query, &url.fragment, &buffer, &storage}) {
      if (s->capacity() > kKeptCapacity) std::string().swap(*s);
    }
  }
  static constexpr std::size_t kKeptCapacity = 4096;
};

}  // namespace

class UrlBuilder {
 public:
  static Url build(const UrlParts& parts) {
    Url url;
    std::string& href = url.href_;
    // The delimiters and a five-digit port take at most 13 bytes, so 16 spare ones cover them
    // without a reallocation.
    href.reserve(parts.scheme.size() + parts.username.size() + parts.password.size() +
                 parts.host.size() + parts.path.size() + parts.query.size() +
                 parts.fragment.size() + 16);
    href = parts.scheme;
    url.scheme_end_ = pos(href);
    href.push_back(':');
    if (parts.host_kind != HostKind::kNone) {
      href += "//";
      url.username_begin_ = pos(href);
      href += parts.username;
      url.username_end_ = pos(href);
      if (!parts.password.empty()) {
        href.push_back(':');
        url.password_begin_ = pos(href);
        href += parts.password;
      } else {
        url.password_begin_ = pos(href);
      }
      url.password_end_ = pos(href);
      if (!parts.username.empty() || !parts.password.empty()) href.push_back('@');
      url.host_begin_ = pos(href);
      href += parts.host;
      url.host_end_ = pos(href);
      // Without a port, port_end_ equals host_end_. With one, the range between them includes the
      // colon.
      if (parts.port) {
        href.push_back(':');
        href += std::to_string(*parts.port);
      }
      url.port_end_ = pos(href);
    } else {
      // With no authority all its offsets collapse to the point after the scheme's colon, which
      // makes each of those ranges empty.
      const std::uint32_t here = pos(href);
      url.username_begin_ = url.username_end_ = url.password_begin_ = url.password_end_ = here;
      url.host_begin_ = url.host_end_ = url.port_end_ = here;
      // A path whose first segment is empty would read as an authority.
      if (!parts.opaque_path && parts.path.starts_with("//")) href += "/.";
    }
    // Taken after a possible "/." prefix, which therefore stays outside the path's range.
    url.path_begin_ = pos(href);
    href += parts.path;
    url.path_end_ = pos(href);
    if (parts.has_query) {
      // Points at the '?' itself, so search() can include it and query() skips it with + 1. The
      // fragment offset treats '#' alike.
      url.query_begin_ = pos(href);
      href.push_back('?');
      href += parts.query;
    }
    if (parts.has_fragment) {
      url.fragment_begin_ = pos(href);
      href.push_back('#');
      href += parts.fragment;
    }
    url.port_ = parts.port;
    url.host_kind_ = parts.host_kind;
    url.opaque_path_ = parts.opaque_path;
    url.special_ = parts.special();
    return url;
  }

 private:
  // The narrowing loses nothing because run_parser rejects longer results before it calls build().
  static std::uint32_t pos(const std::string& s) { return static_cast<std::uint32_t>(s.size()); }
};

namespace {

// Runs the state machine over preprocessed input. It expects `url` to be reset and `buffer` to be
// empty, and on failure may leave both half filled. `buffer` holds the component being read, and a
// state that finishes one empties it unless the next state is to go on with that text.
std::expected<Url, std::string> run_parser(std::string_view in, const Url* base, UrlParts& url,
                                           std::string& buffer) {
  if (in.size() > UINT32_MAX) return std::unexpected("URL too long");

  State state = State::kSchemeStart;
  // These flags belong to the authority: whether an '@' was already met, whether a colon lies
  // inside "[...]" and so starts no port, and whether the colon before the password was passed.
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  // Out-of-range positions read as kEof, so a state can look ahead at p + 1 without its own bounds
  // check.
  const auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof;
  };
  const auto rest = [&](std::ptrdiff_t i) { return in.substr(static_cast<std::size_t>(i)); };

  // p is signed because it can be -1 between turns. A state that does --p hands the current byte
  // to the next state, as the ++p here brings it back.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(to_lower(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;

      case State::kScheme:
        // The end of input is no scheme character either, so "abc" without a colon falls to the
        // last branch and is read as relative.
        if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(to_lower(c));
        } else if (c == ':') {
          url.set_scheme(buffer);
          buffer.clear();
          if (url.type == Scheme::kFile) {
            state = State::kFile;
          } else if (url.special() && base != nullptr && base->scheme() == url.scheme) {
            // A special scheme equal to the base's may still be relative: "http:x" against an http
            // base resolves like "x".
            state = State::kSpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            // No slash after the colon, as in "mailto:x": the rest is opaque text, not segments.
            url.opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: start over, reading the input as relative.
          buffer.clear();
          state = State::kNoScheme;
          // The loop's ++p brings this to 0, so the whole input is read again.
          p = -1;
        }
        break;

      case State::kNoScheme:
        if (base == nullptr) return std::unexpected("relative URL without a base");
        if (base->has_opaque_path()) {
          // An opaque path has no segments to resolve against, so only a fragment can be applied
          // to such a base.
          if (c != '#') return std::unexpected("relative URL with a cannot-be-a-base base");
          url.set_scheme(base->scheme());
          url.path = base->pathname();
          url.opaque_path = true;
          url.copy_query(*base);
          url.start_fragment();
          state = State::kFragment;
        } else if (base->scheme() != "file") {
          state = State::kRelative;
          --p;
        } else {
          state = State::kFile;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        // Two slashes start a new authority even though the scheme matches the base; anything else
        // is resolved against the base.
        if (c == '/' && at(p + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        // One slash is already consumed here, so a second one starts an authority and any other
        // byte is the first of the path.
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        // `base` can't be null: both states that lead here have checked it.
        url.set_scheme(base->scheme());
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          // Starts as a copy of the base without its fragment, which is also the final result for
          // empty input. The branches below then replace the part that the input supplies.
          url.copy_authority(*base);
          url.path = base->pathname();
          url.copy_query(*base);
          if (c == '?') {
            url.start_query();
            state = State::kQuery;
          } else if (c == '#') {
            url.start_fragment();
            state = State::kFragment;
          } else if (c != kEof) {
            // A new path drops the base's query and last segment: "c" against "/a/b?q" leaves
            // "/a", and the path state makes it "/a/c".
            url.has_query = false;
            url.query.clear();
            url.shorten_path();
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          // A single slash keeps the base's authority but neither its path nor its query.
          url.copy_authority(*base);
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        // Text is only collected, since whether it is credentials or a host is unknown until an
        // '@' or the end of the authority appears.
        if (const std::size_t run = plain_run(in, p, kStopAuthority); run > 0) {
          buffer.append(in.substr(std::size_t(p), run));
          // One less than the run, because the loop adds one.
          p += std::ptrdiff_t(run) - 1;
        } else if (c == '@') {
          // Only the last '@' ends the credentials, so an earlier one was part of them and is put
          // back encoded. "a@b@c" gives the username "a%40b" and the host "c".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first colon separates username and password; later ones belong to the
            // password, even after a further '@'.
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_byte(password_token_seen ? url.password : url.username,
                        static_cast<unsigned char>(ch), EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          // Credentials have to be followed by a host, for non-special schemes too.
          if (at_sign_seen && buffer.empty()) return std::unexpected("empty host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kHost:
        if (const std::size_t run = plain_run(in, p, kStopHost); run > 0) {
          buffer.append(in.substr(std::size_t(p), run));
          p += std::ptrdiff_t(run) - 1;
        } else if (c == ':' && !inside_brackets) {
          // A port needs a host before it, whatever the scheme.
          if (buffer.empty()) return std::unexpected("empty host");
          auto kind = detail::parse_host(buffer, url.special(), url.host);
          if (!kind) return std::unexpected(std::move(kind.error()));
          url.host_kind = *kind;
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          // Gives the delimiter back, since the path state has to see whether it is a slash, '?'
          // or '#'.
          --p;
          if (url.special() && buffer.empty()) return std::unexpected("empty host");
          auto kind = detail::parse_host(buffer, url.special(), url.host);
          if (!kind) return std::unexpected(std::move(kind.error()));
          url.host_kind = *kind;
          buffer.clear();
          state = State::kPathStart;
        } else {
          // Within brackets a colon reaches this branch and is kept as part of the address.
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPort:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          // A colon without digits is accepted and leaves the port unset.
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char digit : buffer) {
              port = port * 10 + std::uint32_t(digit - '0');
              // Checking after every digit keeps the sum from overflowing however many digits
              // follow: it never exceeds 65535 * 10 + 9. Leading zeros do no harm, as "0080" is
              // 80.
              if (port > 65535) return std::unexpected("invalid port number");
            }
            const auto value = static_cast<std::uint16_t>(port);
            url.port = value == default_port(url.type) ? std::nullopt : std::optional(value);
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return std::unexpected("invalid port number");
        }
        break;

      case State::kFile:
        url.set_scheme("file");
        // Empty rather than absent, so that even "file:x" is written with "//".
        url.set_empty_host();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base != nullptr && base->scheme() == "file") {
          // Only the host is taken over, as a file URL gets no credentials or port here.
          url.copy_host(*base);
          url.path = base->pathname();
          url.copy_query(*base);
          if (c == '?') {
            url.start_query();
            state = State::kQuery;
          } else if (c == '#') {
            url.start_fragment();
            state = State::kFragment;
          } else if (c != kEof) {
            url.has_query = false;
            url.query.clear();
            // Against "/C:/a/b", "x" keeps "/C:/a" and becomes "/C:/a/x", while "D:/x" names its
            // own drive and starts from an empty path.
            if (!starts_with_windows_drive_letter(rest(p))) {
              url.shorten_path();
            } else {
              url.path.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base != nullptr && base->scheme() == "file") {
            // A single slash stays on the base's host; two slashes go to the file host state
            // instead.
            url.copy_host(*base);
            // The base's drive letter carries over unless the input names its own.
            std::string_view first = base->pathname();
            if (first.starts_with('/')) first.remove_prefix(1);
            first = first.substr(0, first.find('/'));
            if (!starts_with_windows_drive_letter(rest(p)) &&
                is_normalized_windows_drive_letter(first)) {
              url.path.push_back('/');
              url.path += first;
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          // The buffer is deliberately not cleared for a drive letter: the path state takes it
          // over as the text of its first segment.
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/": the drive letter is the first path segment, not a host.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.set_empty_host();
            state = State::kPathStart;
          } else {
            auto kind = detail::parse_host(buffer, true, url.host);
            if (!kind) return std::unexpected(std::move(kind.error()));
            url.host_kind = *kind;
            if (*kind == HostKind::kDomain && url.host == "localhost") url.set_empty_host();
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        if (url.special()) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.start_query();
          state = State::kQuery;
        } else if (c == '#') {
          url.start_fragment();
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath: {
        // The buffer collects one segment, already encoded, and is only added to url.path at a
        // delimiter, when it is known whether it is a dot segment.
        if (const std::size_t run = plain_run(in, p, kStopPath); run > 0) {
          buffer.append(in.substr(std::size_t(p), run));
          p += std::ptrdiff_t(run) - 1;
          break;
        }
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // After a slash the next segment brings its own, so one is added only when the path ends
          // here. "/a/b/.." shortens "/a/b" to "/a" and then becomes "/a/".
          if (is_double_dot_segment(buffer)) {
            url.shorten_path();
            if (!slash) url.path.push_back('/');
          } else if (is_single_dot_segment(buffer)) {
            if (!slash) url.path.push_back('/');
          } else {
            // Only the first segment of a file URL can be a drive, so "C|" becomes "C:" there and
            // stays unchanged deeper in the path.
            if (url.type == Scheme::kFile && url.path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            // Every segment is written with its slash in front; shorten_path() depends on this
            // form.
            url.path.push_back('/');
            url.path += buffer;
          }
          buffer.clear();
          if (c == '?') {
            url.start_query();
            state = State::kQuery;
          } else if (c == '#') {
            url.start_fragment();
            state = State::kFragment;
          }
        } else {
          append_byte(buffer, static_cast<unsigned char>(c), EncodeSet::kPath);
        }
        break;
      }

      case State::kOpaquePath:
        if (const std::size_t run = plain_run(in, p, kStopOpaquePath); run > 0) {
          // Opaque text goes straight into the path, so ".." and slashes in it have no special
          // meaning.
          url.path.append(in.substr(std::size_t(p), run));
          p += std::ptrdiff_t(run) - 1;
        } else if (c == '?') {
          url.start_query();
          state = State::kQuery;
        } else if (c == '#') {
          url.start_fragment();
          state = State::kFragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded so that it survives.
          const int next = at(p + 1);
          url.path += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          append_byte(url.path, static_cast<unsigned char>(c), EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        // Special URLs encode a different set of bytes in the query, so the stop class here and
        // the encode set below must be chosen by the same test.
        if (const std::size_t run =
                plain_run(in, p, url.special() ? kStopSpecialQuery : kStopQuery);
            run > 0) {
          url.query.append(in.substr(std::size_t(p), run));
          p += std::ptrdiff_t(run) - 1;
        } else if (c == '#') {
          url.start_fragment();
          state = State::kFragment;
        } else if (c != kEof) {
          append_byte(url.query, static_cast<unsigned char>(c),
                      url.special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
        }
        break;

      case State::kFragment:
        // Nothing ends a fragment but the end of input, so a further '#' is part of its text.
        if (const std::size_t run = plain_run(in, p, kStopFragment); run > 0) {
          url.fragment.append(in.substr(std::size_t(p), run));
          p += std::ptrdiff_t(run) - 1;
        } else if (c != kEof) {
          append_byte(url.fragment, static_cast<unsigned char>(c), EncodeSet::kFragment);
        }
        break;
    }
    // The check follows the switch so that the end of input gets a turn of its own. A state that
    // steps back at the end makes p less than n, which gives the next state that turn as well.
    if (p >= n) break;
  }
  // Offsets inside a Url are 32-bit.
  const std::size_t total = url.scheme.size() + url.username.size() + url.password.size() +
                            url.host.size() + url.path.size() + url.query.size() +
                            url.fragment.size() + 32;
  // Percent-encoding can triple the length, so the check on the input alone is not enough. The 32
  // bytes allow for delimiters and the port.
  if (total > UINT32_MAX) return std::unexpected("URL too long");
  return UrlBuilder::build(url);
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view input, const Url* base) {
  // The parser's working strings are kept per thread so that their memory is reused; the
  // parser never calls itself.
  thread_local Scratch scratch;
  // Clearing happens before the parse rather than after it, because a failed one returns with the
  // record partly filled.
  scratch.url.reset();
  scratch.buffer.clear();
  auto result = run_parser(preprocess(input, scratch.storage), base, scratch.url, scratch.buffer);
  // Has to wait until the parser is done, as its input may be a view of scratch.storage. The
  // result owns its own string.
  scratch.trim();
  return result;
}

// Tells no authority (nullopt) from an empty host (an empty string), a difference that hostname()
// alone doesn't make visible.
std::optional<std::string> Url::host() const {
  if (host_kind_ == HostKind::kNone) return std::nullopt;
  return std::string(hostname());
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return default_port(classify_scheme(scheme()));
}

std::string_view Url::port_text() const {
  if (!port_) return {};
  // The + 1 skips the colon, which exists only when there is a port; hence the check above.
  return slice(host_end_ + 1, port_end_);
}

std::optional<std::string_view> Url::query() const {
  if (query_begin_ == kAbsent) return std::nullopt;
  // The query ends at the '#' if there is a fragment, else at the end of the string.
  const std::uint32_t end =
      fragment_begin_ == kAbsent ? static_cast<std::uint32_t>(href_.size()) : fragment_begin_;
  return slice(query_begin_ + 1, end);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_begin_ == kAbsent) return std::nullopt;
  // The + 1 skips the '#'; for a bare trailing one it equals the size, which substr() accepts and
  // answers with an empty view.
  return std::string_view(href_).substr(fragment_begin_ + 1);
}

std::string_view Url::search() const {
  const std::optional<std::string_view> q = query();
  // A lone '?' gives an empty result here, whereas query() reports a present but empty query.
  if (!q || q->empty()) return {};
  return slice(query_begin_, query_begin_ + 1 + static_cast<std::uint32_t>(q->size()));
}

std::string_view Url::hash() const {
  // A lone '#' at the end counts as empty, as a lone '?' does in search().
  if (fragment_begin_ == kAbsent || fragment_begin_ + 1 == href_.size()) return {};
  return std::string_view(href_).substr(fragment_begin_);
}

std::string Url::origin() const {
  const Scheme type = classify_scheme(scheme());
  if (scheme() == "blob") {
    const auto inner = Url::parse(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) {
      return inner->origin();
    }
    return "null";
  }
  // File and non-special URLs have an opaque origin, serialized as "null".
  if (type == Scheme::kOther || type == Scheme::kFile) return "null";
  std::string out(scheme());
  out += "://";
  out += host_and_port();
  return out;
}

std::string percent_encode(std::string_view input, EncodeSet set) {
  std::string out;
  append_percent_encoded(out, input, set);
  return out;
}

void append_percent_encoded(std::string& out, std::string_view input, EncodeSet set) {
  // Reserves for the case that nothing is encoded; encoded bytes may grow it further. `input` must
  // not view `out`, since a reallocation would leave it dangling.
  out.reserve(out.size() + input.size());
  for (char ch : input) append_byte(out, static_cast<unsigned char>(ch), set);
}

// Decodes each "%XX" once and copies all else, so "%2541" becomes "%41" and a malformed "%4" or
// "%zz" stays. The result is raw bytes and need not be valid UTF-8; '+' is not turned into a
// space.
std::string percent_decode(std::string_view input) {
  const auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Both digits must lie inside the input; the bounds test comes first so that they aren't read
    // past its end.
    if (input[i] == '%' && i + 2 < input.size() && hex(input[i + 1]) >= 0 &&
        hex(input[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(input[i + 1]) * 16 + hex(input[i + 2])));
      // Skips the two digits, and the loop skips the '%': "%41" gives 4 * 16 + 1 = 65, an "A".
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

}  // namespace dovra::url
