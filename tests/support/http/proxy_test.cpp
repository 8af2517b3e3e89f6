// The proxy rules without the network: proxy texts, NO_PROXY matching and the choice per URL.
#include "support/http/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace dovra::http::detail {
namespace {

bool any_scheme(std::string_view) {
  return true;
}

url::Url parse(std::string_view text) {
  auto url = url::Url::parse(text);
  EXPECT_TRUE(url) << text;
  return std::move(*url);
}

TEST(HttpProxyRules, ProxyTexts) {
  struct Case {
    std::string_view text;
    std::string_view address;  // empty: refused
    std::string_view username = "";
    std::string_view password = "";
  };
  const Case cases[] = {
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"  proxy.example.test  ", "http://proxy.example.test:80"},
      {"http://proxy.example.test:80", "http://proxy.example.test:80"},
      {"https://proxy.example.test", "https://proxy.example.test:443"},
      {"socks5://127.0.0.1", "socks5://127.0.0.1:1080"},
      {"socks5h://proxy.example.test:9050", "socks5h://proxy.example.test:9050"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://user:p%40ss@127.0.0.1:3128/ignored", "http://127.0.0.1:3128", "user", "p@ss"},
      {"ftp://127.0.0.1:21", ""},
      {"http://", ""},
      {"http://exa mple:80", ""},
      {"http://127.0.0.1:99999", ""},
      {"socks5://", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto proxy = parse_proxy(c.text, any_scheme);
    if (c.address.empty()) {
      ASSERT_FALSE(proxy);
      EXPECT_FALSE(proxy.error().empty());
      continue;
    }
    ASSERT_TRUE(proxy) << proxy.error();
    EXPECT_EQ(proxy->address(), c.address);
    EXPECT_EQ(proxy->username, c.username);
    EXPECT_EQ(proxy->password, c.password);
  }
  const auto http_only = [](std::string_view scheme) { return scheme == "http"; };
  EXPECT_TRUE(parse_proxy("http://127.0.0.1:1", http_only));
  EXPECT_FALSE(parse_proxy("socks5://127.0.0.1:1", http_only));
}

TEST(HttpProxyRules, NoProxyMatching) {
  struct Case {
    std::string_view list;
    std::string_view url;
    bool bypassed;
  };
  const Case cases[] = {
      {"", "http://example.test/", false},
      {"*", "http://example.test/", true},
      {" * ", "https://127.0.0.1/", true},
      {"example.test", "http://example.test/", true},
      {"example.test", "http://EXAMPLE.test:8080/x", true},
      {"example.test", "http://www.example.test/", true},
      {".example.test", "http://www.example.test/", true},
      {".example.test", "http://example.test/", true},
      {"example.test", "http://badexample.test/", false},
      {"www.example.test", "http://example.test/", false},
      {"example.test.", "http://example.test/", true},
      {"other.test, example.test", "http://example.test/", true},
      {"other.test example.test", "http://example.test/", true},
      {"other.test,,", "http://example.test/", false},
      {"127.0.0.1", "http://127.0.0.1:8080/", true},
      {"127.0.0.1", "http://127.0.0.2/", false},
      {"127.0.0.0/8", "http://127.1.2.3/", true},
      {"10.0.0.0/8", "http://127.1.2.3/", false},
      {"192.168.1.0/24", "http://192.168.1.77/", true},
      {"192.168.1.0/24", "http://192.168.2.1/", false},
      {"0.0.0.0/0", "http://203.0.113.9/", true},
      {"127.0.0.1/33", "http://127.0.0.1/", false},
      {"::1", "http://[::1]/", true},
      {"[::1]", "http://[::1]/", true},
      {"0:0:0:0:0:0:0:1", "http://[::1]/", true},
      {"::1", "http://127.0.0.1/", false},
      {"fd00::/8", "http://[fd12:3456::1]/", true},
      {"fd00::/8", "http://[fe80::1]/", false},
      {"127.0.0.0/8", "http://[::1]/", false},
      {"127.0.0.1", "http://localhost/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + std::string(c.url));
    EXPECT_EQ(bypasses_proxy(c.list, parse(c.url)), c.bypassed);
  }
}

Environment environment(std::map<std::string, std::string, std::less<>> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

TEST(HttpProxyRules, ChoiceFromTheEnvironment) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string, std::less<>> variables;
    std::string_view http;   // the proxy for http://example.test/, empty: none
    std::string_view https;  // for https://example.test/
  };
  const Case cases[] = {
      {"none", {}, "", ""},
      {"per scheme", {{"HTTP_PROXY", "h:1"}, {"HTTPS_PROXY", "s:2"}}, "http://h:1", "http://s:2"},
      {"ALL_PROXY for both", {{"all_proxy", "a:3"}}, "http://a:3", "http://a:3"},
      {"scheme first, then ALL_PROXY",
       {{"https_proxy", "s:2"}, {"ALL_PROXY", "a:3"}},
       "http://a:3",
       "http://s:2"},
      {"lower case first", {{"http_proxy", "l:1"}, {"HTTP_PROXY", "u:1"}}, "http://l:1", ""},
      {"blank lower case passed over",
       {{"http_proxy", " "}, {"HTTP_PROXY", "u:1"}},
       "http://u:1",
       ""},
      {"unusable one passed over",
       {{"HTTP_PROXY", "ftp://f:21"}, {"ALL_PROXY", "a:3"}},
       "http://a:3",
       "http://a:3"},
      {"NO_PROXY", {{"ALL_PROXY", "a:3"}, {"no_proxy", "example.test"}}, "", ""},
      {"NO_PROXY for others",
       {{"ALL_PROXY", "a:3"}, {"NO_PROXY", "other.test"}},
       "http://a:3",
       "http://a:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rules = proxy_rules(std::nullopt, environment(c.variables), any_scheme);
    ASSERT_TRUE(rules) << rules.error();
    const Proxy* http = rules->proxy_for(parse("http://example.test/"));
    const Proxy* https = rules->proxy_for(parse("https://example.test/"));
    EXPECT_EQ(http ? http->address() : "", c.http);
    EXPECT_EQ(https ? https->address() : "", c.https);
  }
}

TEST(HttpProxyRules, ExplicitProxyForEverySchemeAndHost) {
  const auto rules = proxy_rules(
      "127.0.0.1:3128", environment({{"HTTP_PROXY", "h:1"}, {"NO_PROXY", "*"}}), any_scheme);
  ASSERT_TRUE(rules) << rules.error();
  for (std::string_view url : {"http://example.test/", "https://127.0.0.1:8443/"}) {
    SCOPED_TRACE(url);
    const Proxy* proxy = rules->proxy_for(parse(url));
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->address(), "http://127.0.0.1:3128");
  }
  const auto refused = proxy_rules("ftp://127.0.0.1:21", environment({}), any_scheme);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("ftp://127.0.0.1:21"), std::string::npos);
}

}  // namespace
}  // namespace dovra::http::detail
