// Release documents, request URLs from endpoint templates, the package for this program, the
// version rules and the Content-Length rule.
#include <gtest/gtest.h>

#include "services/updater/release.hpp"
#include "services/updater/server.hpp"

namespace dovra::updater {
namespace {

using shell::InstallerKind;

// The parse result is dereferenced without a check, so callers must pass a complete version such
// as 0.6.0. The tables in these tests hold literals of that form.
semver::Version version(std::string_view text) {
  return *semver::parse(text);
}

// The endpoint is parsed as a URL before the placeholders are filled, and parsing may already have
// percent-encoded the braces, so the substitution has to recognise the placeholders in the parsed
// form. A placeholder may occur twice, in the path or in the query, and an endpoint without one
// comes back unchanged.
TEST(EndpointUrl, PlaceholdersFilledIn) {
  const struct {
    std::string endpoint;
    std::string current;
    // Without a target, {{target}} becomes "windows". A given target is used as it stands apart
    // from percent-encoding, so "beta channel" turns into beta%20channel.
    std::optional<std::string> target;
    // Without an installer kind, {{bundle_type}} is written as "unknown" instead of being left
    // empty.
    std::optional<InstallerKind> kind;
    std::string url;
  } cases[] = {
      {"https://dovra.app/api/update/{{target}}/{{current_version}}", "0.6.0", std::nullopt,
       InstallerKind::kNsis, "https://dovra.app/api/update/windows/0.6.0"},
      {"https://dovra.app/api/update/{{target}}/{{current_version}}", "0.6.0", "beta channel",
       InstallerKind::kNsis, "https://dovra.app/api/update/beta%20channel/0.6.0"},
      {"https://u.example/u?v={{current_version}}&a={{arch}}&b={{bundle_type}}", "0.6.0",
       std::nullopt, InstallerKind::kMsi, "https://u.example/u?v=0.6.0&a=x86_64&b=msi"},
      {"https://u.example/{{current_version}}/{{bundle_type}}", "0.6.0+build.7", std::nullopt,
       std::nullopt, "https://u.example/0.6.0%2Bbuild.7/unknown"},
      {"https://u.example/{{arch}}/{{target}}/{{target}}", "1.0.0-rc.1", "win",
       InstallerKind::kAppImage, "https://u.example/x86_64/win/win"},
      {"https://u.example/fixed", "0.6.0", std::nullopt, std::nullopt, "https://u.example/fixed"},
  };
  for (const auto& c : cases) {
    auto endpoint = url::Url::parse(c.endpoint);
    ASSERT_TRUE(endpoint) << c.endpoint;
    auto built = endpoint_url(*endpoint, {version(c.current), c.target, c.kind});
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->href(), c.url) << c.endpoint;
  }
}

// The plus sign of build metadata must be encoded, because many servers read a bare + in a query
// as a space. Control bytes and each byte of a non-ASCII character become %XX with upper-case
// digits, so the two bytes of é give %C3%A9, while dots, hyphens and the space pass through.
TEST(EndpointUrl, VersionEncoding) {
  EXPECT_EQ(encode_version("0.6.0+a.b"), "0.6.0%2Ba.b");
  EXPECT_EQ(encode_version(std::string("a\x01\x7f\xc3\xa9 -")), "a%01%7F%C3%A9 -");
}

// Folds both results into one string so that a table row needs a single outcome column. The text
// for unparsable JSON is kept apart from the messages of read_release, which shows a mistake in a
// row for what it is.
std::string read(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return "bad test JSON";
  auto release = read_release(*document);
  return release ? "ok " + release->version.to_string() : release.error();
}

// `name` is a second key for the version, so giving both counts as a duplicate, and leading v
// letters are dropped: "vv1.2.3" reads as 1.2.3. A null `url` is treated like a missing one. A
// `platforms` object, even an empty one, removes the need for the top-level `url` and `signature`,
// but null does not.
TEST(ReleaseDocument, Reading) {
  const struct {
    std::string document;
    // Compared exactly, except for the markers "version error" and "date error", which stand for
    // messages whose wording is not pinned here.
    std::string outcome;
  } cases[] = {
      {R"({"version": "1.0.0", "url": "https://d.example/p", "signature": "s"})", "ok 1.0.0"},
      {R"({"name": "vv1.2.3", "url": "https://d.example/p", "signature": "s"})", "ok 1.2.3"},
      {R"({"version": "v1.0.0", "name": "1.0.0", "url": "https://d.example/p",
           "signature": "s"})",
       "duplicate field `version`"},
      {R"({"url": "https://d.example/p", "signature": "s"})", "missing field `version`"},
      {R"({"version": 1, "url": "https://d.example/p", "signature": "s"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"version": "1.0", "url": "https://d.example/p", "signature": "s"})", "version error"},
      {R"({"version": "1.0.0", "signature": "s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": null, "signature": "s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": "https://d.example/p", "signature": null})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": "https://d.example/p", "signature": "s",
           "pub_date": "2026-12-01"})",
       "date error"},
      {R"({"version": "1.0.0", "url": "https://d.example/p", "signature": "s",
           "pub_date": null, "notes": null})",
       "ok 1.0.0"},
      {R"({"version": "1.0.0", "notes": 3, "url": "https://d.example/p", "signature": "s"})",
       "invalid type: integer `3`, expected a string"},
      {R"({"version": "1.0.0", "platforms": {}})", "ok 1.0.0"},
      {R"({"version": "1.0.0", "platforms": null, "url": "https://d.example/p",
           "signature": "s"})",
       "ok 1.0.0"},
      {R"({"version": "1.0.0", "platforms": {"windows-x86_64": {"url": "https://d.example/p"}}})",
       "missing field `signature`"},
      {R"({"version": "1.0.0", "platforms": {"windows-x86_64": {"signature": "s"}}})",
       "missing field `url`"},
      {R"({"version": "1.0.0", "platforms": []})", "invalid type: sequence, expected a map"},
      {R"([1])", "invalid type: sequence, expected an object"},
  };
  for (const auto& c : cases) {
    const auto got = read(c.document);
    if (c.outcome == "version error" || c.outcome == "date error") {
      EXPECT_FALSE(got.starts_with("ok")) << c.document;
      if (c.outcome == "date error") {
        EXPECT_TRUE(got.starts_with("invalid value for `pub_date`: ")) << got;
        // The message must be longer than its prefix, so a reason has to follow the colon.
        EXPECT_GT(got.size(), std::string_view("invalid value for `pub_date`: ").size());
      }
    } else {
      EXPECT_EQ(got, c.outcome) << c.document;
    }
  }
}

TEST(ReleaseDocument, ChoosingThePackage) {
  const auto everywhere = read_release(*json::parse_strict(
      R"({"version": "1.0.0", "url": "https://d.example/all", "signature": "all"})"));
  // This document has top-level fields as well as platforms. The rows below expect the platform
  // entries to win over "top".
  const auto per_platform = read_release(*json::parse_strict(R"({"version": "1.0.0",
      "url": "https://d.example/top", "signature": "top",
      "platforms": {"windows-x86_64": {"url": "https://d.example/win", "signature": "win"},
                    "windows-x86_64-msi": {"url": "https://d.example/msi", "signature": "msi"},
                    "beta": {"url": "https://d.example/beta", "signature": "beta"}}})"));
  const auto only_msi = read_release(*json::parse_strict(R"({"version": "1.0.0",
      "platforms": {"windows-x86_64-msi": {"url": "https://d.example/msi", "signature": "m"}}})"));
  // The table dereferences these three results, so the test has to stop here if one of them
  // failed.
  ASSERT_TRUE(everywhere && per_platform && only_msi);

  const struct {
    // Refers to a document held by the results above, which therefore have to outlive the table.
    const ReleaseDocument& release;
    // A given target is looked up exactly, case included, with no fallback. Without one, the name
    // with the installer kind is tried before the plain one: for kNsis, windows-x86_64-nsis is
    // absent from per_platform, so windows-x86_64 and its signature "win" are chosen.
    std::optional<std::string> target;
    std::optional<InstallerKind> kind;
    std::string outcome;  // the signature chosen, or the message
  } cases[] = {
      {*everywhere, std::nullopt, InstallerKind::kNsis, "all"},
      {*everywhere, "anything", std::nullopt, "all"},
      {*per_platform, std::nullopt, InstallerKind::kNsis, "win"},
      {*per_platform, std::nullopt, InstallerKind::kMsi, "msi"},
      {*per_platform, std::nullopt, std::nullopt, "win"},
      {*per_platform, "beta", InstallerKind::kNsis, "beta"},
      {*per_platform, "Beta", InstallerKind::kNsis,
       "the platform `Beta` was not found in the response `platforms` object"},
      {*only_msi, std::nullopt, InstallerKind::kNsis,
       R"(None of the fallback platforms `["windows-x86_64-nsis", "windows-x86_64"]` were found in the response `platforms` object)"},
      {*only_msi, std::nullopt, std::nullopt,
       R"(None of the fallback platforms `["windows-x86_64"]` were found in the response `platforms` object)"},
  };
  for (const auto& c : cases) {
    auto chosen = choose_package(c.release, c.target, c.kind);
    // Within a document each entry has its own signature, so the signature alone tells which
    // package was picked.
    EXPECT_EQ(chosen ? chosen->signature : chosen.error(), c.outcome)
        << c.target.value_or("no target");
  }
}

TEST(ReleaseDocument, VersionRules) {
  const struct {
    std::string release;
    // Build metadata takes part in the order, so 0.6.0+1 is newer than 0.6.0, while the
    // pre-release 0.6.0-beta is older. Numbers compare as numbers, which puts 0.10.0 above 0.6.0.
    bool newer;
    // True for whatever is not equal to the current version, older releases included.
    bool different;
  } cases[] = {
      {"0.6.1", true, true},       {"0.6.0", false, false}, {"0.6.0+1", true, true},
      {"0.6.0-beta", false, true}, {"0.5.9", false, true},  {"1.0.0-alpha", true, true},
      {"0.10.0", true, true},
  };
  const auto current = version("0.6.0");
  for (const auto& c : cases) {
    EXPECT_EQ(is_offered(version(c.release), current, VersionRule::kNewer), c.newer) << c.release;
    EXPECT_EQ(is_offered(version(c.release), current, VersionRule::kDifferent), c.different)
        << c.release;
  }
}

TEST(Download, ContentLengthRule) {
  const struct {
    std::string value;
    // Empty when the value is refused. One leading plus is allowed and at least one digit must
    // follow. 18446744073709551615 is the largest 64-bit value; one more is refused instead of
    // wrapping to 0.
    std::optional<std::uint64_t> length;
  } cases[] = {
      {"120", 120},
      {"+120", 120},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"++120", std::nullopt},
      {"-120", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"12 0", std::nullopt},
      {"0x10", std::nullopt},
      {"12\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_length(c.value), c.length) << c.value;
}

}  // namespace
}  // namespace dovra::updater
