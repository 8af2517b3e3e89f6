#pragma once

// The host parser: domains (UTS #46 through ICU), IPv4 in its many spellings, IPv6 and opaque
// hosts of non-special URLs. Used by the URL parser; not part of the folder's public API.

#include <expected>
#include <string>
#include <string_view>

#include "support/url/url.hpp"

namespace dovra::url::detail {

struct Host {
  HostKind kind = HostKind::kNone;
  std::string text;  // serialized: "[...]" for IPv6
};

// Parses the host text of a URL. `special` selects domain parsing (special schemes) over
// opaque-host parsing; "[...]" is IPv6 in both cases.
std::expected<Host, std::string> parse_host(std::string_view input, bool special);

// UTS #46 ToASCII with the URL Standard's options (non-strict), then the checks for an empty
// result and forbidden domain code points.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain);

}  // namespace dovra::url::detail
