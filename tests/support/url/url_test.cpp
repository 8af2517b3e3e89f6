// The accessors and helpers that the rest of the program relies on.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/url/url.hpp"

namespace dovra::url {
namespace {

Url must_parse(std::string_view input, const Url* base = nullptr) {
  auto url = Url::parse(input, base);
  EXPECT_TRUE(url.has_value()) << input << ": " << (url ? "" : url.error());
  return url ? std::move(*url) : *Url::parse("invalid:");
}

TEST(Url, WebApplicationOriginGetsRootPath) {
  const Url url = must_parse("https://dovra.app");
  EXPECT_EQ(url.href(), "https://dovra.app/");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.host(), "dovra.app");
  EXPECT_EQ(url.path(), "/");
  EXPECT_EQ(url.origin(), "https://dovra.app");
  EXPECT_EQ(url.query(), std::nullopt);
  EXPECT_EQ(url.fragment(), std::nullopt);
  EXPECT_TRUE(url.is_special());
  EXPECT_FALSE(url.has_opaque_path());
}

TEST(Url, HostKinds) {
  struct Case {
    const char* input;
    HostKind kind;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://Dovra.APP/", HostKind::kDomain, "dovra.app"},
      {"http://b\xC3\xBC"
       "cher.de/",
       HostKind::kDomain, "xn--bcher-kva.de"},
      {"http://XN--a.\xC3\xBC.xn--/", HostKind::kDomain, "xn--a.xn--tda.xn--"},
      {"http://192.168.0.1/", HostKind::kIpv4, "192.168.0.1"},
      {"http://0x7f.1/", HostKind::kIpv4, "127.0.0.1"},
      {"http://4294967295/", HostKind::kIpv4, "255.255.255.255"},
      {"http://[0:0:0:0:0:ffff:7f00:1]/", HostKind::kIpv6, "[::ffff:7f00:1]"},
      {"http://[::127.0.0.1]/", HostKind::kIpv6, "[::7f00:1]"},
      {"dovra://open/item?id=7", HostKind::kOpaque, "open"},
      {"sc://%C3%A9t%C3%A9/", HostKind::kOpaque, "%C3%A9t%C3%A9"},
      {"file:///etc/hosts", HostKind::kEmpty, ""},
      {"file://localhost/etc", HostKind::kEmpty, ""},
      {"sc:///x", HostKind::kEmpty, ""},
      {"mailto:someone@example.com", HostKind::kNone, std::nullopt},
      {"sc:/x", HostKind::kNone, std::nullopt},
  };
  for (const Case& c : cases) {
    const Url url = must_parse(c.input);
    EXPECT_EQ(url.host_kind(), c.kind) << c.input;
    EXPECT_EQ(url.host(), c.host) << c.input;
  }
}

TEST(Url, DefaultPortsAreDropped) {
  struct Case {
    const char* input;
    const char* href;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> port_or_default;
  };
  const Case cases[] = {
      {"https://a:443/", "https://a/", std::nullopt, 443},
      {"https://a:0443/", "https://a/", std::nullopt, 443},
      {"http://a:80/", "http://a/", std::nullopt, 80},
      {"ws://a:80/", "ws://a/", std::nullopt, 80},
      {"wss://a:443/", "wss://a/", std::nullopt, 443},
      {"ftp://a:21/", "ftp://a/", std::nullopt, 21},
      {"https://a:80/", "https://a:80/", 80, 80},
      {"http://a:8080/", "http://a:8080/", 8080, 8080},
      {"http://a:/", "http://a/", std::nullopt, 80},
      {"http://a:0/", "http://a:0/", 0, 0},
      {"http://a:65535/", "http://a:65535/", 65535, 65535},
      {"sc://a:80/", "sc://a:80/", 80, 80},
      {"sc://a/", "sc://a/", std::nullopt, std::nullopt},
      {"file:///x", "file:///x", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Url url = must_parse(c.input);
    EXPECT_EQ(url.href(), c.href) << c.input;
    EXPECT_EQ(url.port(), c.port) << c.input;
    EXPECT_EQ(url.port_or_known_default(), c.port_or_default) << c.input;
  }
}

TEST(Url, PlaceholdersAreEncodedInPathButNotInQuery) {
  const Url url =
      must_parse("https://dovra.app/api/update/{{target}}/{{current_version}}?t={{target}}");
  EXPECT_EQ(url.path(), "/api/update/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D");
  EXPECT_EQ(url.query(), "t={{target}}");
  EXPECT_EQ(url.href(),
            "https://dovra.app/api/update/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D"
            "?t={{target}}");
}

TEST(Url, ComponentsAndTheirGetters) {
  const Url url =
      must_parse("HTTPS://us%65r:p%20w@Example.com:8443/a/./b/../c?q=1&r=%27'#frag ment");
  EXPECT_EQ(url.href(), "https://us%65r:p%20w@example.com:8443/a/c?q=1&r=%27%27#frag%20ment");
  EXPECT_EQ(url.protocol(), "https:");
  EXPECT_EQ(url.username(), "us%65r");
  EXPECT_EQ(url.password(), "p%20w");
  EXPECT_EQ(url.host_and_port(), "example.com:8443");
  EXPECT_EQ(url.hostname(), "example.com");
  EXPECT_EQ(url.port_text(), "8443");
  EXPECT_EQ(url.pathname(), "/a/c");
  EXPECT_EQ(url.query(), "q=1&r=%27%27");
  EXPECT_EQ(url.search(), "?q=1&r=%27%27");
  EXPECT_EQ(url.fragment(), "frag%20ment");
  EXPECT_EQ(url.hash(), "#frag%20ment");
  EXPECT_EQ(url.origin(), "https://example.com:8443");

  // Present but empty query and fragment: the optional accessors tell them from missing ones.
  const Url empty = must_parse("https://a/?#");
  EXPECT_EQ(empty.query(), "");
  EXPECT_EQ(empty.fragment(), "");
  EXPECT_EQ(empty.search(), "");
  EXPECT_EQ(empty.hash(), "");
  EXPECT_EQ(empty.href(), "https://a/?#");
}

TEST(Url, OpaquePaths) {
  const Url url = must_parse("mailto:Someone@Example.com?subject=Hi there");
  EXPECT_TRUE(url.has_opaque_path());
  EXPECT_FALSE(url.is_special());
  EXPECT_EQ(url.path(), "Someone@Example.com");
  EXPECT_EQ(url.query(), "subject=Hi%20there");
  EXPECT_EQ(url.origin(), "null");
}

TEST(Url, RelativeResolution) {
  const Url base = must_parse("https://dovra.app/a/b/c?x#y");
  const struct {
    const char* input;
    const char* href;
  } cases[] = {
      {"d", "https://dovra.app/a/b/d"},
      {"../d", "https://dovra.app/a/d"},
      {"../../../../d", "https://dovra.app/d"},
      {"/d", "https://dovra.app/d"},
      {"//other.app/d", "https://other.app/d"},
      {"?z", "https://dovra.app/a/b/c?z"},
      {"#z", "https://dovra.app/a/b/c?x#z"},
      {"", "https://dovra.app/a/b/c?x"},
      {"http://h/", "http://h/"},
      {"https:d", "https://dovra.app/a/b/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(must_parse(c.input, &base).href(), c.href) << c.input;
}

TEST(Url, FailuresNameTheProblem) {
  const Url opaque_base = must_parse("about:blank");
  const struct {
    const char* input;
    const Url* base;
    const char* message;
  } cases[] = {
      {"relative/path", nullptr, "relative URL without a base"},
      {"", nullptr, "relative URL without a base"},
      {"relative/path", &opaque_base, "relative URL with a cannot-be-a-base base"},
      {"http://a:99999/", nullptr, "invalid port number"},
      {"http://a:8o/", nullptr, "invalid port number"},
      {"http://[::1/", nullptr, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
      {"http://1.2.3.256/", nullptr, "invalid IPv4 address"},
      {"http://0x1.2.3.4.5/", nullptr, "invalid IPv4 address"},
      {"http://\xEF\xBF\xBD/", nullptr, "invalid international domain name"},
      {"http://%C2%AD/", nullptr, "invalid international domain name"},
      {"http://a b/", nullptr, "invalid domain character"},
      {"http://a%25b/", nullptr, "invalid domain character"},
      // "xn--" labels that do not decode are kept, but not when they hold disallowed or
      // non-ASCII code points.
      {"http://xn--abc\xEF\xB7\x90/", nullptr, "invalid international domain name"},
      {"http://xn--abc\xEF\xBF\xBD/", nullptr, "invalid international domain name"},
      {"http://xn--\xC3\xBC/", nullptr, "invalid international domain name"},
      {"sc://a<b/", nullptr, "invalid host character"},
      {"http://", nullptr, "empty host"},
      {"http://user@/", nullptr, "empty host"},
      {"sc://:1/", nullptr, "empty host"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input, c.base);
    ASSERT_FALSE(url.has_value()) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), c.message) << c.input;
  }
}

TEST(Url, IllFormedUtf8ReadsAsReplacementCharacter) {
  // Lone continuation bytes, a truncated sequence, an encoded surrogate, an overlong form and
  // a byte that never starts a sequence; well-formed text around them stays.
  EXPECT_EQ(must_parse("https://a/\x80\x80?\xE2\x82#\xED\xA0\x80").href(),
            "https://a/%EF%BF%BD%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(must_parse("https://a/\xC0\xAF\xC3\xA9\xFF\xF0\x9F\x98\x80").path(),
            "/%EF%BF%BD%EF%BF%BD%C3%A9%EF%BF%BD%F0%9F%98%80");
}

TEST(Url, WindowsDriveLetters) {
  const Url base = must_parse("file:///C:/dir/file");
  EXPECT_EQ(must_parse("file:///c|/x", nullptr).href(), "file:///c:/x");
  EXPECT_EQ(must_parse("/other", &base).href(), "file:///C:/other");
  EXPECT_EQ(must_parse("../../..", &base).href(), "file:///C:/");
  EXPECT_EQ(must_parse("D|/x", &base).href(), "file:///D:/x");
  EXPECT_EQ(must_parse("/D:/x", &base).href(), "file:///D:/x");
  EXPECT_EQ(must_parse("file://C|/x").href(), "file:///C:/x");
}

TEST(PercentEncoding, SetsDifferAsTheComponentsNeedThem) {
  const std::string input = " \"#<>`?^{}/:;=@[\\]|$%&+,!'()~a\x7F\xC3\xA9";
  const struct {
    EncodeSet set;
    const char* encoded;
  } cases[] = {
      {EncodeSet::kC0Control, " \"#<>`?^{}/:;=@[\\]|$%&+,!'()~a%7F%C3%A9"},
      {EncodeSet::kFragment, "%20%22#%3C%3E%60?^{}/:;=@[\\]|$%&+,!'()~a%7F%C3%A9"},
      {EncodeSet::kQuery, "%20%22%23%3C%3E`?^{}/:;=@[\\]|$%&+,!'()~a%7F%C3%A9"},
      {EncodeSet::kSpecialQuery, "%20%22%23%3C%3E`?^{}/:;=@[\\]|$%&+,!%27()~a%7F%C3%A9"},
      {EncodeSet::kPath, "%20%22%23%3C%3E%60%3F%5E%7B%7D/:;=@[\\]|$%&+,!'()~a%7F%C3%A9"},
      {EncodeSet::kUserinfo,
       "%20%22%23%3C%3E%60%3F%5E%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C$%&+,!'()~a%7F%C3%A9"},
      {EncodeSet::kComponent,
       "%20%22%23%3C%3E%60%3F%5E%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C!'()~a%7F%C3%A9"},
      {EncodeSet::kFormUrlencoded,
       "%20%22%23%3C%3E%60%3F%5E%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C%21%27%28%29%7Ea%"
       "7F%"
       "C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(input, c.set), c.encoded) << static_cast<int>(c.set);
    EXPECT_EQ(percent_decode(c.encoded), input) << static_cast<int>(c.set);
  }
  EXPECT_EQ(percent_decode("%zz%4%41%e9%"), "%zz%4A\xE9%");
}

}  // namespace
}  // namespace dovra::url
