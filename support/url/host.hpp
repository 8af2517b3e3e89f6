#pragma once

// The host parser: domains (UTS #46 through ICU), IPv4 in its many spellings, IPv6 and opaque
// hosts of non-special URLs. Used by the URL parser; not part of the folder's public API.

#include <expected>
#include <string>
#include <string_view>

#include "support/url/url.hpp"

namespace dovra::url::detail {

// Parses the host text of a URL into `out`, its serialization ("[...]" for IPv6). `special`
// selects domain parsing (special schemes) over opaque-host parsing; "[...]" is IPv6 in both
// cases.
std::expected<HostKind, std::string> parse_host(std::string_view input, bool special,
                                                std::string& out);

// UTS #46 ToASCII with the URL Standard's options (non-strict), then the checks for an empty
// result and forbidden domain code points. Writes the ASCII domain to `out`.
std::expected<void, std::string> domain_to_ascii(std::string_view domain, std::string& out);

}  // namespace dovra::url::detail
