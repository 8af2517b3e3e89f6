#pragma once

// URLs as web browsers read them: the WHATWG URL Standard's basic URL parser and serializer.
//
// A parsed Url keeps one string, its serialization (href), and the positions of the components
// inside it, so the accessors hand out views without copying. Hosts that are domain names go
// through UTS #46 (ICU) to their ASCII form; IPv4 and IPv6 hosts come out in their canonical
// text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovra::url {

// What the host of a URL is. kNone: the URL has no host (opaque paths, "sc:/x"). kEmpty: an
// empty host ("file:///x", "sc:///x").
enum class HostKind { kNone, kDomain, kIpv4, kIpv6, kOpaque, kEmpty };

// The percent-encode sets of the URL Standard, each a superset of kC0Control. Bytes of 0x80 and
// above are in every set.
enum class EncodeSet {
  kC0Control,       // C0 controls, DEL and non-ASCII
  kFragment,        // + space " < > `
  kQuery,           // C0 + space " # < >
  kSpecialQuery,    // query + '
  kPath,            // query + ? ^ ` { }
  kUserinfo,        // path + / : ; = @ [ \ ] |
  kComponent,       // userinfo + $ % & + ,
  kFormUrlencoded,  // component + ! ' ( ) ~
};

// Percent-encodes every byte of `input` that is in `set` as "%XX" (upper-case hex digits).
// Non-ASCII text must be UTF-8; its bytes are encoded one by one, which is the UTF-8
// percent-encoding of its code points.
std::string percent_encode(std::string_view input, EncodeSet set);
void append_percent_encoded(std::string& out, std::string_view input, EncodeSet set);

// Replaces each "%XX" with two hex digits by its byte; any other "%" stays as it is.
std::string percent_decode(std::string_view input);

class Url {
 public:
  // Parses `input` (UTF-8), relative to `base` when one is given. Leading and trailing C0
  // controls and spaces are ignored, tabs and newlines anywhere are removed, and ill-formed
  // UTF-8 reads as U+FFFD. A failure returns the validation failure's name, such as
  // "invalid port number" or "relative URL without a base".
  static std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

  // The serialization: "https://user:pass@host:8080/path?query#fragment".
  const std::string& href() const { return href_; }

  std::string_view scheme() const { return std::string_view(href_).substr(0, scheme_end_); }
  std::string_view username() const { return slice(username_begin_, username_end_); }
  std::string_view password() const { return slice(password_begin_, password_end_); }

  // The serialized host ("example.com", "192.168.0.1", "[::1]", "" for an empty host);
  // nothing when the URL has no host.
  std::optional<std::string> host() const;
  HostKind host_kind() const { return host_kind_; }

  // The port; nothing when the URL has none or when it is the scheme's default port (which the
  // parser drops).
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, or the default port of a special scheme ("http" 80, "https" 443, ...).
  std::optional<std::uint16_t> port_or_known_default() const;

  // The serialized path: "/a/b" or, for an opaque path, the text after the scheme's ':'.
  std::string path() const { return std::string(pathname()); }
  std::optional<std::string_view> query() const;     // without '?'
  std::optional<std::string_view> fragment() const;  // without '#'

  bool has_opaque_path() const { return opaque_path_; }
  // Whether the scheme is one of ftp, file, http, https, ws, wss.
  bool is_special() const { return special_; }

  // The getters of the URL class in browsers. "" stands for a missing component; search() and
  // hash() are also "" when the query or fragment is empty.
  std::string_view protocol() const { return std::string_view(href_).substr(0, scheme_end_ + 1); }
  std::string_view host_and_port() const { return slice(host_begin_, port_end_); }
  std::string_view hostname() const { return slice(host_begin_, host_end_); }
  std::string_view port_text() const;
  std::string_view pathname() const { return slice(path_begin_, path_end_); }
  std::string_view search() const;
  std::string_view hash() const;
  // The ASCII serialization of the origin: "https://example.com:8080", or "null" for an opaque
  // origin.
  std::string origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlBuilder;
  Url() = default;

  std::string_view slice(std::uint32_t begin, std::uint32_t end) const {
    return std::string_view(href_).substr(begin, end - begin);
  }

  static constexpr std::uint32_t kAbsent = UINT32_MAX;

  std::string href_;
  std::uint32_t scheme_end_ = 0;  // the ':' after the scheme
  std::uint32_t username_begin_ = 0;
  std::uint32_t username_end_ = 0;
  std::uint32_t password_begin_ = 0;
  std::uint32_t password_end_ = 0;
  std::uint32_t host_begin_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t port_end_ = 0;  // end of ":port", host_end_ when there is no port
  std::uint32_t path_begin_ = 0;
  std::uint32_t path_end_ = 0;
  std::uint32_t query_begin_ = kAbsent;     // the '?'
  std::uint32_t fragment_begin_ = kAbsent;  // the '#'
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::kNone;
  bool opaque_path_ = false;
  bool special_ = false;
};

}  // namespace dovra::url
