/*
 * Decides which proxy, if any, a URL goes through. proxy_rules() runs first and turns an explicit
 * proxy text or the environment's variables into a ProxyRules, with parse_proxy() reading each
 * proxy text. For each URL, proxy_for() then picks the proxy of its scheme and drops it when
 * bypasses_proxy() finds the host in the exemption list. That list is kept as text and split again
 * on every call, each entry being compared as an address, a range or a domain name. No name is
 * looked up, so an address entry matches only a host written as an address.
 */
#include "support/http/proxy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "support/http/transfer.hpp"

namespace dovra::http::detail {
namespace {

constexpr std::array<std::string_view, 6> kProxySchemes = {"http",    "https",  "socks4",
                                                           "socks4a", "socks5", "socks5h"};

// An IP address as bytes: 4 for IPv4, 16 for IPv6.
struct Address {
  // IPv4 fills the first four bytes and leaves the rest zero, so bits must be compared before the
  // bytes are.
  std::array<std::uint8_t, 16> bytes{};
  int bits = 0;  // 32 or 128
};

// The limit of four characters keeps the sum from overflowing: it is at most 9999 in base 10 and
// 0xFFFF in base 16 before max is checked.
std::optional<unsigned> parse_number(std::string_view text, int base, unsigned max) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * static_cast<unsigned>(base) + digit;
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<Address> parse_ipv4(std::string_view text) {
  Address address{.bits = 32};
  for (int i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    // The first three parts need a dot after them and the last must have none: "1.2.3" fails at i
    // = 2, "1.2.3.4.5" at i = 3.
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view digits = text.substr(0, dot);
    const auto part = parse_number(digits, 10, 255);
    // parse_number takes four digits, so a part such as "0001" has to be refused by its length.
    if (!part || digits.size() > 3) return std::nullopt;
    address.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*part);
    text.remove_prefix(i < 3 ? dot + 1 : text.size());
  }
  return address;
}

std::optional<Address> parse_ipv6(std::string_view text) {
  std::array<unsigned, 8> groups{};
  int count = 0;
  int gap = -1;  // where "::" stands, in groups
  if (text.starts_with("::")) {
    gap = 0;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    if (count == 8) return std::nullopt;
    const auto end = std::min(text.find(':'), text.size());
    const auto group = parse_number(text.substr(0, end), 16, 0xFFFF);
    if (!group) return std::nullopt;
    groups[static_cast<std::size_t>(count++)] = *group;
    text.remove_prefix(end);
    if (text.starts_with("::")) {
      // A second "::" would leave open how many zero groups each one stands for.
      if (gap != -1) return std::nullopt;
      gap = count;
      text.remove_prefix(2);
    } else if (text.starts_with(':')) {
      text.remove_prefix(1);
      // A single colon must be followed by another group, so "1:2:" is refused.
      if (text.empty()) return std::nullopt;
    }
  }
  // Without "::" all eight groups must be written; with it at most seven, so that it stands for at
  // least one.
  if (gap == -1 ? count != 8 : count > 7) return std::nullopt;
  Address address{.bits = 128};
  const int missing = 8 - count;
  for (int i = 0, out = 0; i < count; ++i, ++out) {
    // Jumps over the zero groups. "2001:db8::1" has count 3, gap 2 and missing 5, so its last
    // group moves from 2 to 7 and fills bytes 14 and 15. A "::" at the end is never reached here,
    // and the bytes after it are zero already.
    if (i == gap) out += missing;
    address.bytes[static_cast<std::size_t>(out * 2)] =
        static_cast<std::uint8_t>(groups[static_cast<std::size_t>(i)] >> 8);
    address.bytes[static_cast<std::size_t>(out * 2 + 1)] =
        static_cast<std::uint8_t>(groups[static_cast<std::size_t>(i)] & 0xFF);
  }
  return address;
}

std::optional<Address> parse_address(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parse_ipv6(text);
  return parse_ipv4(text);
}

// Compares from the highest bit of the first byte on. Zero bits match everything; the caller makes
// sure that both addresses are of one family and that bits does not exceed their length.
bool same_prefix(const Address& a, const Address& b, int bits) {
  for (int bit = 0; bit < bits; ++bit) {
    const auto byte = static_cast<std::size_t>(bit / 8);
    const int mask = 0x80 >> (bit % 8);
    if ((a.bytes[byte] & mask) != (b.bytes[byte] & mask)) return false;
  }
  return true;
}

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Expects the host without brackets or a final dot, and host_address set only when the host is an
// IP address.
bool entry_matches(std::string_view entry, std::string_view host,
                   const std::optional<Address>& host_address) {
  if (entry == "*") return true;
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.ends_with('.')) entry.remove_suffix(1);
  entry = without_brackets(entry);
  // Two separators in a row, as in "a, b", produce an empty entry, which exempts nothing.
  if (entry.empty()) return false;

  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const auto network = parse_address(entry.substr(0, slash));
    const std::string_view length = entry.substr(slash + 1);
    if (!network || !host_address || network->bits != host_address->bits) return false;
    const auto bits = parse_number(length, 10, static_cast<unsigned>(network->bits));
    return bits && length.size() <= 3 &&
           same_prefix(*network, *host_address, static_cast<int>(*bits));
  }
  // An address host is compared by its bytes, so "0:0:0:0:0:0:0:1" matches "::1", and it never
  // reaches the domain suffix test below.
  if (host_address) {
    const auto address = parse_address(entry);
    return address && address->bits == host_address->bits &&
           same_prefix(*address, *host_address, address->bits);
  }
  if (equals_ignoring_case(host, entry)) return true;
  // The suffix must start at a label: for "example.com", the host "api.example.com" has a dot at
  // index 3 and matches, while "badexample.com" has a 'd' at index 2 and does not.
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         equals_ignoring_case(host.substr(host.size() - entry.size()), entry);
}

}  // namespace

std::string Proxy::address() const {
  return fmt::format("{}://{}:{}", scheme, host, port);
}

std::expected<Proxy, std::string> parse_proxy(
    std::string_view text, const std::function<bool(std::string_view)>& supported) {
  std::string written(trim(text));
  // The scheme has to be added before parsing, or the host in "proxy:3128" could be taken for a
  // scheme.
  if (written.find("://") == std::string::npos) written.insert(0, "http://");
  auto url = url::Url::parse(written);
  if (!url) return std::unexpected(std::move(url.error()));
  const std::string_view scheme = url->scheme();
  if (std::find(kProxySchemes.begin(), kProxySchemes.end(), scheme) == kProxySchemes.end() ||
      !supported(scheme)) {
    return std::unexpected(fmt::format("unsupported proxy scheme \"{}\"", scheme));
  }
  const std::string_view host = url->hostname();
  if (host.empty()) return std::unexpected(std::string("no host"));
  Proxy proxy{.scheme = std::string(scheme), .host = std::string(host)};
  proxy.port = url->port_or_known_default().value_or(1080);
  // Credentials are escaped inside a URL, but the proxy must get them as they are: "p%40ss"
  // becomes "p@ss".
  proxy.username = url::percent_decode(url->username());
  proxy.password = url::percent_decode(url->password());
  return proxy;
}

bool bypasses_proxy(std::string_view no_proxy, const url::Url& url) {
  std::string_view host = without_brackets(url.hostname());
  // A fully qualified "example.com." is thereby matched by the entry "example.com".
  if (host.ends_with('.')) host.remove_suffix(1);
  std::optional<Address> host_address;
  if (url.host_kind() == url::HostKind::kIpv4 || url.host_kind() == url::HostKind::kIpv6) {
    host_address = parse_address(host);
  }
  constexpr std::string_view kSeparators = ", \t\r\n";
  while (!no_proxy.empty()) {
    const auto end = std::min(no_proxy.find_first_of(kSeparators), no_proxy.size());
    if (entry_matches(no_proxy.substr(0, end), host, host_address)) return true;
    // The last entry has no separator after it, and removing more than the view holds would be
    // undefined.
    no_proxy.remove_prefix(std::min(end + 1, no_proxy.size()));
  }
  return false;
}

// The pointer refers into this object and is valid only as long as the rules live unchanged.
const Proxy* ProxyRules::proxy_for(const url::Url& url) const {
  const std::optional<Proxy>& proxy = url.scheme() == "https" ? https : http;
  if (!proxy || bypasses_proxy(no_proxy, url)) return nullptr;
  return &*proxy;
}

std::expected<ProxyRules, std::string> proxy_rules(
    const std::optional<std::string>& explicit_proxy, const Environment& environment,
    const std::function<bool(std::string_view)>& supported) {
  ProxyRules rules;
  if (explicit_proxy) {
    auto proxy = parse_proxy(*explicit_proxy, supported);
    if (!proxy) {
      return std::unexpected(
          fmt::format("unusable proxy \"{}\": {}", *explicit_proxy, proxy.error()));
    }
    rules.http = rules.https = std::move(*proxy);
    // Returning here leaves no_proxy empty and the environment unread, so an explicit proxy has no
    // exemptions.
    return rules;
  }
  const auto read = [&](std::string_view lower_name,
                        std::string_view upper_name) -> std::optional<std::string> {
    for (std::string_view name : {lower_name, upper_name}) {
      std::optional<std::string> value = environment(name);
      // A blank lower case variable does not hide the upper case one. The value is returned
      // untrimmed, since parse_proxy trims it and the list is split at white space.
      if (value && !trim(*value).empty()) return value;
    }
    return std::nullopt;
  };
  // A proxy the transport cannot use is passed over, as if it were not set.
  const auto proxy_from = [&](std::string_view lower_name,
                              std::string_view upper_name) -> std::optional<Proxy> {
    const auto text = read(lower_name, upper_name);
    if (!text) return std::nullopt;
    auto proxy = parse_proxy(*text, supported);
    if (!proxy) return std::nullopt;
    return std::move(*proxy);
  };
  const std::optional<Proxy> all = proxy_from("all_proxy", "ALL_PROXY");
  rules.http = proxy_from("http_proxy", "HTTP_PROXY");
  rules.https = proxy_from("https_proxy", "HTTPS_PROXY");
  // The general proxy only fills a gap, so one set for the scheme itself wins.
  if (!rules.http) rules.http = all;
  if (!rules.https) rules.https = all;
  rules.no_proxy = read("no_proxy", "NO_PROXY").value_or(std::string());
  return rules;
}

}  // namespace dovra::http::detail
