// The local origin's asset server on the real embedded assets.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/config.hpp"
#include "shell/asset_server.hpp"

namespace dovra::shell {
namespace {

// Runs serve_asset against the embedded table and an empty one, then checks percent_decode_lossy
// separately on input and output pairs. A path that misses is retried as path.html,
// path/index.html and index.html, with a diagnostic added before each retry. This helper lists all
// three messages in that order, so it fits paths for which nothing earlier than the last retry
// succeeds. It takes the path already decoded and without its leading slash.
std::vector<std::string> fallbacks(std::string_view path) {
  return {fmt::format("Asset `{}` not found; fallback to {}.html", path, path),
          fmt::format("Asset `{}` not found; fallback to {}/index.html", path, path),
          fmt::format("Asset `{}` not found; fallback to index.html", path)};
}

TEST(ShellAssetServer, EveryPathGivesThePlaceholderPage) {
  const AssetTable assets = config::embedded_assets();
  const auto page = assets.get("/index.html");
  ASSERT_TRUE(page.has_value());
  ASSERT_TRUE(page->starts_with("<!DOCTYPE html>"));

  struct Case {
    std::string request;
    std::vector<std::string> diagnostics;
  };
  // "/index" logs one message because its first retry, index.html, exists. "//" loses one trailing
  // slash and then the leading one, leaving an empty name that misses, while "/" and "" go to the
  // page with no diagnostics.
  const std::vector<Case> cases = {
      {"/", {}},
      {"", {}},
      {"/index.html", {}},
      {"/index.html/", {}},  // the trailing "/" goes before the lookup
      {"/%69ndex%2Ehtml", {}},
      {"/index", {"Asset `index` not found; fallback to index.html"}},
      {"/missing.js", fallbacks("missing.js")},
      {"/a/b/", fallbacks("a/b")},
      {"/a/b//", fallbacks("a/b/")},
      {"//", fallbacks("")},
      // Decoding comes after the trailing "/" is removed.
      {"/index.html%2F", fallbacks("index.html/")},
      {"/caf%C3%A9", fallbacks("caf\xC3\xA9")},
      {"/%FF.js", fallbacks("\xEF\xBF\xBD.js")},
      {"/a%20b", fallbacks("a b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Fresh for each case, so messages from earlier requests cannot leak into the comparison.
    std::vector<std::string> diagnostics;
    auto served = serve_asset(assets, c.request, &diagnostics);
    // Must stop the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_EQ(served->mime_type, "text/html");
    EXPECT_EQ(served->body, *page);
    EXPECT_EQ(diagnostics, c.diagnostics);
  }
  // Diagnostics are optional.
  EXPECT_TRUE(serve_asset(assets, "/missing.js").has_value());
}

TEST(ShellAssetServer, EmptyTableFails) {
  const AssetTable empty(std::span<const AssetTable::Entry>{});
  std::vector<std::string> diagnostics;
  auto served = serve_asset(empty, "/missing.js", &diagnostics);
  ASSERT_FALSE(served.has_value());
  // The error names the requested path, not index.html, the last one tried.
  EXPECT_EQ(served.error(), "asset not found: missing.js");
  EXPECT_EQ(diagnostics, fallbacks("missing.js"));
}

TEST(ShellAssetServer, PercentDecodeLossy) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    // Strings with a length, so the "%00" case can expect a real NUL byte.
    std::string in, out;
  };
  // In "%%41" the first "%" starts no valid escape and is kept alone, then "%41" gives "A". UTF-8
  // is judged on the decoded bytes: E2 82 is a valid start and gives one replacement, but ED
  // cannot precede A0, so ED A0 80 gives three.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain/path.html", "plain/path.html"},
      {"%41%42", "AB"},
      {"a%41", "aA"},
      {"%4a%4A", "JJ"},
      {"%2F%25", "/%"},
      {"%00", std::string(1, '\0')},
      // Incomplete or non-hex escapes stay as they are.
      {"%", "%"},
      {"%4", "%4"},
      {"a%", "a%"},
      {"%zz", "%zz"},
      {"%%41", "%A"},
      {"%4%41", "%4A"},
      // Valid UTF-8, escaped or not.
      {"%C3%A9", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%F4%8F%BF%BF", "\xF4\x8F\xBF\xBF"},
      // Invalid UTF-8: one replacement character for each maximal ill-formed part.
      {"%FF", fffd},
      {"a%FFb", "a" + fffd + "b"},
      {"%C3", fffd},
      {"%C3%28", fffd + "("},
      {"%C0%80", fffd + fffd},
      {"%E2%82", fffd},
      {"%E2%82%41", fffd + "A"},
      {"%F0%9F%98", fffd},
      {"%F0%9F%98%41", fffd + "A"},
      {"%ED%A0%80", fffd + fffd + fffd},            // a surrogate
      {"%F4%90%80%80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"%F5%80", fffd + fffd},
      {"%80%80", fffd + fffd},
      {"\xE2\x82", fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode_lossy(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace dovra::shell
