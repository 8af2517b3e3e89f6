// Which proxy a request goes through: the client's explicit proxy for every scheme, or else the
// environment's ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and NO_PROXY (lower case first, then upper
// case). The rules are settled once, when a client is made, and applied to every hop of a
// redirect chain on its own.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/url/url.hpp"

namespace dovra::http::detail {

struct Proxy {
  std::string scheme;  // "http", "https", "socks4", "socks4a", "socks5" or "socks5h"
  std::string host;    // as in a URL: a name, an IPv4 address or "[IPv6]"
  std::uint16_t port = 0;
  std::string username;  // percent-decoded; empty without credentials
  std::string password;

  // "scheme://host:port", without the credentials.
  std::string address() const;
};

// Reads a proxy text: a URL, or "host:port" for an HTTP proxy. A port left out is the scheme's
// usual one (80 for http, 443 for https, 1080 for SOCKS). `supported` tells which schemes the
// transport can use. Fails with why the text is unusable.
std::expected<Proxy, std::string> parse_proxy(
    std::string_view text, const std::function<bool(std::string_view)>& supported);

// Whether NO_PROXY's list (host names, domains, IP addresses and CIDR ranges, separated by commas
// or white space; "*" for every host) exempts the URL's host from the proxy. A domain entry
// covers its subdomains too; a leading dot changes nothing.
bool bypasses_proxy(std::string_view no_proxy, const url::Url& url);

struct ProxyRules {
  std::optional<Proxy> http;   // for http URLs
  std::optional<Proxy> https;  // for https URLs
  std::string no_proxy;        // the NO_PROXY list; empty with an explicit proxy

  // The proxy for a URL, or nullptr to go straight to the server.
  const Proxy* proxy_for(const url::Url& url) const;
};

using Environment = std::function<std::optional<std::string>(std::string_view)>;

// The rules for an explicit proxy (an unusable one fails with why), or, without one, from the
// environment, where an unusable proxy counts as unset.
std::expected<ProxyRules, std::string> proxy_rules(
    const std::optional<std::string>& explicit_proxy, const Environment& environment,
    const std::function<bool(std::string_view)>& supported);

}  // namespace dovra::http::detail
