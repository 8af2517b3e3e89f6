// The access authority: which request URLs are local pages, and which grant entries admit a call.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "shell/access.hpp"
#include "tests/shell/test_app.hpp"

namespace dovra::shell {
namespace {

constexpr ServedOrigins kBothForms{.localhost_hosts = true, .custom_schemes = true};

RequestOrigin classify(const AccessAuthority& authority, std::string_view text) {
  auto parsed = url::Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return authority.classify_origin(*parsed, "http");
}

TEST(ShellAccessOrigin, LocalAndRemoteUrls) {
  struct Case {
    std::string url;
    bool local;
    std::string remote_url = {};  // what a remote origin carries (the serialization)
  };
  const std::vector<Case> cases = {
      // The asset origin, in the http(s) form and in the custom-scheme form.
      {"http://dovra-asset.localhost/", true},
      {"http://dovra-asset.localhost/index.html?q#f", true},
      {"dovra-asset://localhost/index.html", true},
      {"HTTP://DOVRA-ASSET.LOCALHOST/", true},
      {"http://dovra-asset.localhost:80/", true},
      // Only the origin the web view is served on (here http, on its default port): the same
      // host on another port or scheme is whatever program listens there.
      {"http://dovra-asset.localhost:8080/", false, "http://dovra-asset.localhost:8080/"},
      {"https://dovra-asset.localhost/x", false, "https://dovra-asset.localhost/x"},
      {"https://dovra-asset.localhost:443/", false, "https://dovra-asset.localhost/"},
      // A registered custom protocol as <name>.localhost, and in its own scheme.
      {"http://myproto.localhost/", true},
      {"http://myproto.localhost:9000/a", false, "http://myproto.localhost:9000/a"},
      {"myproto://localhost/a", true},
      // Other .localhost names and look-alikes.
      {"https://evil.localhost/", false, "https://evil.localhost/"},
      {"http://localhost/", false, "http://localhost/"},
      {"http://sub.dovra-asset.localhost/", false, "http://sub.dovra-asset.localhost/"},
      {"http://dovra-asset.localhost.evil.com/", false, "http://dovra-asset.localhost.evil.com/"},
      {"http://dovra-asset.localhost./", false, "http://dovra-asset.localhost./"},
      {"http://dovra-asset.localhost@evil.com/", false, "http://dovra-asset.localhost@evil.com/"},
      {"http://evil.com/#dovra-asset.localhost", false, "http://evil.com/#dovra-asset.localhost"},
      {"http://x.myproto.localhost/", false, "http://x.myproto.localhost/"},
      {"http://otherproto.localhost/", false, "http://otherproto.localhost/"},
      // Only http and https reach the asset origin by host.
      {"ws://dovra-asset.localhost/", false, "ws://dovra-asset.localhost/"},
      {"ftp://dovra-asset.localhost/", false, "ftp://dovra-asset.localhost/"},
      {"blob:http://dovra-asset.localhost/id", false, "blob:http://dovra-asset.localhost/id"},
      {"file:///index.html", false, "file:///index.html"},
      // The custom-scheme form needs the host localhost.
      {"dovra-asset://evil/index.html", false, "dovra-asset://evil/index.html"},
      {"dovra-asset:index.html", false, "dovra-asset:index.html"},
      {"otherproto://localhost/", false, "otherproto://localhost/"},
      // IP hosts are never local.
      {"http://127.0.0.1/", false, "http://127.0.0.1/"},
      {"http://[::1]/", false, "http://[::1]/"},
      {"http://127.0.0.1:8080/", false, "http://127.0.0.1:8080/"},
      // The web application.
      {"https://dovra.app/", false, "https://dovra.app/"},
      {"https://dovra.app:443/channels", false, "https://dovra.app/channels"},
      {"https://dovra.app:8443/", false, "https://dovra.app:8443/"},
  };
  CustomProtocols protocols;
  protocols.add("myproto");
  AccessAuthority authority(AccessTable{}, protocols, kBothForms);
  for (const auto& c : cases) {
    EXPECT_EQ(classify(authority, c.url), (RequestOrigin{c.local, c.remote_url})) << c.url;
  }
}

// Only the forms a backend serves are local: a backend that cannot answer every request to a
// <name>.localhost host (WebKitGTK: any program on loopback may) leaves those hosts remote, and
// one that serves no custom schemes leaves <name>://localhost remote.
TEST(ShellAccessOrigin, OnlyTheFormsTheBackendServesAreLocal) {
  struct Case {
    ServedOrigins served;
    std::string url;
    bool local;
  };
  const ServedOrigins schemes{.localhost_hosts = false, .custom_schemes = true};
  const ServedOrigins hosts{.localhost_hosts = true, .custom_schemes = false};
  const std::vector<Case> cases = {
      {schemes, "dovra-asset://localhost/index.html", true},
      {schemes, "myproto://localhost/a", true},
      {schemes, "http://dovra-asset.localhost/index.html", false},
      {schemes, "http://dovra-asset.localhost:8081/", false},
      {schemes, "https://myproto.localhost/", false},
      {hosts, "http://dovra-asset.localhost/index.html", true},
      {hosts, "http://myproto.localhost/", true},
      {hosts, "dovra-asset://localhost/index.html", false},
      {hosts, "myproto://localhost/a", false},
  };
  CustomProtocols protocols;
  protocols.add("myproto");
  for (const auto& c : cases) {
    AccessAuthority authority(AccessTable{}, protocols, c.served);
    const RequestOrigin expected = c.local ? RequestOrigin{true, {}} : RequestOrigin{false, c.url};
    EXPECT_EQ(classify(authority, c.url), expected) << c.url;
  }
}

// A window served on https has its pages there: the http form of the same host is not its own.
TEST(ShellAccessOrigin, TheWebViewsOwnSchemeOnly) {
  CustomProtocols protocols;
  AccessAuthority authority(AccessTable{}, protocols, kBothForms);
  for (const auto& [url, scheme, local] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"https://dovra-asset.localhost/", "https", true},
           {"https://dovra-asset.localhost:443/a", "https", true},
           {"http://dovra-asset.localhost/", "https", false},
           {"https://dovra-asset.localhost:8443/", "https", false},
       }) {
    auto parsed = url::Url::parse(url);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(authority.classify_origin(*parsed, scheme).local, local) << url;
  }
}

TEST(ShellAccessOrigin, ProtocolsRegisteredLaterMakeTheirHostLocal) {
  auto app = testing::make_app();
  const RequestOrigin remote{false, "http://myproto.localhost/"};
  EXPECT_EQ(classify(app->bridge().access(), "http://myproto.localhost/"), remote);
  app->bridge().protocols().add("myproto");
  EXPECT_EQ(classify(app->bridge().access(), "http://myproto.localhost/"),
            (RequestOrigin{true, {}}));
}

GrantEntry local_entry(std::vector<std::string> windows, std::vector<std::string> webviews = {}) {
  return GrantEntry{{true, {}}, std::move(windows), std::move(webviews), std::nullopt};
}
GrantEntry remote_entry(std::string pattern, std::vector<std::string> windows) {
  return GrantEntry{{false, std::move(pattern)}, std::move(windows), {}, std::nullopt};
}

TEST(ShellAccessGrants, FindGrants) {
  AccessTable table;
  table.allowed = {
      {"plugin:a|x", {local_entry({"main"})}},
      {"plugin:a|glob", {local_entry({"win-*"}, {"view?"})}},
      {"plugin:a|remote", {remote_entry("https://*.example.com/*", {"main"})}},
      {"plugin:a|both", {local_entry({"main"}), local_entry({"*"})}},
      {"plugin:a|none", {local_entry({})}},
      // A pattern that does not compile matches nothing; the others of the entry still count.
      {"plugin:a|bad", {local_entry({"[", "ok"})}},
      // Denied whatever the denied entry's own context says.
      {"plugin:a|denied", {local_entry({"*"})}},
  };
  table.denied = {
      {"plugin:a|denied", {remote_entry("https://nowhere/*", {"nowhere"})}},
      {"plugin:a|only-denied", {local_entry({"*"})}},
  };
  CustomProtocols protocols;
  AccessAuthority authority(table, protocols, kBothForms);

  const RequestOrigin local{true, {}};
  const RequestOrigin remote{false, "https://a.example.com/p"};
  struct Case {
    std::string command, window, webview;
    RequestOrigin origin;
    std::vector<std::vector<std::string>> admitted;  // window patterns of each admitting entry
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"plugin:a|x", "main", "main", local, {{"main"}}},
      {"plugin:a|x", "main", "anything", local, {{"main"}}},
      // Exact names and labels, case-sensitive.
      {"plugin:a|X", "main", "main", local, {}, true},
      {"plugin:a|x ", "main", "main", local, {}, true},
      {"plugin:a|x|y", "main", "main", local, {}, true},
      {"", "main", "main", local, {}, true},
      {"plugin:a|x", "Main", "main", local, {}, true},
      {"plugin:a|x", "main2", "main2", local, {}, true},
      // No webview pattern: a web view labelled main in another window is not admitted.
      {"plugin:a|x", "other", "main", local, {}, true},
      // A local entry never admits a remote origin.
      {"plugin:a|x",
       "main",
       "main",
       RequestOrigin{false, "http://dovra-asset.localhost/"},
       {},
       true},
      // Window or webview patterns.
      {"plugin:a|glob", "win-1", "x", local, {{"win-*"}}},
      {"plugin:a|glob", "win-", "x", local, {{"win-*"}}},
      {"plugin:a|glob", "x", "view1", local, {{"win-*"}}},
      {"plugin:a|glob", "x", "view12", local, {}, true},
      {"plugin:a|glob", "Win-1", "view", local, {}, true},
      // Remote entries match remote origins through their URL pattern.
      {"plugin:a|remote", "main", "main", remote, {{"main"}}},
      {"plugin:a|remote", "main", "main", RequestOrigin{false, "https://example.com/"}, {}, true},
      {"plugin:a|remote", "main", "main", local, {}, true},
      {"plugin:a|remote", "other", "other", remote, {}, true},
      // Every admitting entry comes back.
      {"plugin:a|both", "main", "main", local, {{"main"}, {"*"}}},
      {"plugin:a|both", "other", "other", local, {{"*"}}},
      {"plugin:a|none", "main", "main", local, {}, true},
      {"plugin:a|bad", "[", "[", local, {}, true},
      {"plugin:a|bad", "ok", "x", local, {{"[", "ok"}}},
      // The denied map wins.
      {"plugin:a|denied", "main", "main", local, {}, true},
      {"plugin:a|denied",
       "nowhere",
       "nowhere",
       RequestOrigin{false, "https://nowhere/x"},
       {},
       true},
      {"plugin:a|only-denied", "main", "main", local, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " window " + c.window + " webview " + c.webview);
    auto grants = authority.find_grants(c.command, c.window, c.webview, c.origin);
    ASSERT_EQ(grants.has_value(), !c.refused);
    if (!grants) continue;
    std::vector<std::vector<std::string>> windows;
    for (const auto& entry : *grants) windows.push_back(entry.window_patterns);
    EXPECT_EQ(windows, c.admitted);
  }
}

// The real table: the placeholder page in main, and nothing else.
TEST(ShellAccessGrants, BuiltInTable) {
  auto app = testing::make_app();
  const RequestOrigin local{true, {}};
  const RequestOrigin web_app{false, "https://dovra.app/"};
  const auto& access = app->bridge().access();
  auto grants = access.find_grants("plugin:window|title", "main", "main", local);
  ASSERT_TRUE(grants.has_value());
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_TRUE((*grants)[0].context.local);
  EXPECT_EQ((*grants)[0].window_patterns, std::vector<std::string>{"main"});
  EXPECT_TRUE((*grants)[0].webview_patterns.empty());
  EXPECT_FALSE((*grants)[0].scope_id.has_value());

  EXPECT_FALSE(access.find_grants("plugin:window|title", "main", "main", web_app));
  EXPECT_FALSE(access.find_grants("plugin:window|title", "other", "main", local));
  EXPECT_FALSE(access.find_grants("plugin:window|set_title", "main", "main", local));
  EXPECT_FALSE(access.find_grants("plugin:store|get", "main", "main", local));
}

}  // namespace
}  // namespace dovra::shell
