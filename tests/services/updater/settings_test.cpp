// The settings block: both key forms, duplicates, install modes, endpoint parsing and the https
// rule.
#include <gtest/gtest.h>

#include "services/updater/settings.hpp"

namespace dovra::updater {
namespace {

// A bare member without the surrounding braces, so that rows can join it with other members into
// one object.
constexpr std::string_view kHttps = R"("endpoints": ["https://updates.example/{{target}}"])";

// Gives "ok" or the message of parse_settings. Broken JSON in a row gets its own prefix, so it
// cannot be mistaken for a refusal of the settings.
std::string outcome(std::string_view block_text) {
  auto block = json::parse_strict(block_text);
  if (!block) return "bad test JSON: " + block.error();
  auto settings = parse_settings(*block);
  return settings ? "ok" : settings.error();
}

// The key is required but may be empty, and the endpoints may be left out. One endpoint without
// https refuses the whole block, even after a good one, unless the insecure switch is set in
// either spelling. Both spellings name one field, so using them together is a duplicate, reported
// under the camelCase name. A null `windows` is accepted, a null block is not.
TEST(UpdaterSettings, BlocksAcceptedAndRefused) {
  // Copied into a string because the rows join it to literals with +, which a string_view does not
  // offer.
  const std::string https = std::string(kHttps);
  const struct {
    std::string block;
    std::string outcome;
  } cases[] = {
      {"{" + https + R"(, "pubkey": "k", "active": true})", "ok"},
      {R"({"pubkey": "k"})", "ok"},
      {R"({"pubkey": ""})", "ok"},
      {"{" + https + "}", "missing field `pubkey`"},
      {"null", "invalid type: null, expected an object"},
      {R"({"pubkey": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"pubkey": "k", "endpoints": "https://a.example"})",
       "invalid type: string \"https://a.example\", expected a sequence"},
      {R"({"pubkey": "k", "endpoints": ["http://updates.example/x"]})",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {R"({"pubkey": "k", "endpoints": ["https://a.example", "ftp://b.example"]})",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {R"({"pubkey": "k", "endpoints": ["http://127.0.0.1:9/x"],
           "dangerousInsecureTransportProtocol": true})",
       "ok"},
      {R"({"pubkey": "k", "endpoints": ["http://127.0.0.1:9/x"],
           "dangerous-insecure-transport-protocol": true})",
       "ok"},
      {R"({"pubkey": "k", "dangerousAcceptInvalidCerts": true,
           "dangerous-accept-invalid-certs": true})",
       "duplicate field `dangerousAcceptInvalidCerts`"},
      {R"({"pubkey": "k", "dangerousAcceptInvalidHostnames": "yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"pubkey": "k", "endpoints": ["not a url"]})", "Invalid URL"},
      {R"({"pubkey": "k", "windows": null})", "ok"},
      {R"({"pubkey": "k", "windows": {"installMode": "quiet"}})", "ok"},
      {R"({"pubkey": "k", "windows": {"installMode": "Quiet"}})",
       "unknown variant `Quiet`, expected one of `basicUi`, `quiet`, `passive`"},
      {R"({"pubkey": "k", "windows": {"installMode": "quiet", "install-mode": "quiet"}})",
       "duplicate field `installMode`"},
      {R"({"pubkey": "k", "windows": {"installer-args": ["/D=x", 1]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"pubkey": "k", "windows": []})", "invalid type: sequence, expected an object"},
  };
  for (const auto& c : cases) {
    const auto got = outcome(c.block);
    // "Invalid URL" is a marker: the row asks for a refusal without fixing the message.
    if (c.outcome == "Invalid URL") {
      EXPECT_NE(got, "ok") << c.block;
    } else {
      EXPECT_EQ(got, c.outcome) << c.block;
    }
  }
}

TEST(UpdaterSettings, ValuesAndDefaults) {
  // A failed parse is recorded and replaced by default settings, so the checks that follow still
  // have an object to read.
  auto read = [](std::string_view text) {
    auto settings = parse_settings(*json::parse_strict(text));
    EXPECT_TRUE(settings) << settings.error();
    return settings.value_or(UpdateSettings{});
  };
  // With nothing but the key given, installs are passive, the lists are empty and the three
  // dangerous switches are off.
  const auto defaults = read(R"({"pubkey": "key", "active": true})");
  EXPECT_TRUE(defaults.endpoints.empty());
  EXPECT_EQ(defaults.pubkey, "key");
  EXPECT_EQ(defaults.windows.install_mode, InstallMode::kPassive);
  EXPECT_TRUE(defaults.windows.installer_args.empty());
  EXPECT_FALSE(defaults.dangerous_insecure_transport_protocol);
  EXPECT_FALSE(defaults.dangerous_accept_invalid_certs);
  EXPECT_FALSE(defaults.dangerous_accept_invalid_hostnames);

  // The raw string leaves the double backslash to JSON, which reads it as one, so the argument is
  // /D=C:\x. The two key spellings may be mixed within a block as long as they name different
  // fields.
  const auto full = read(R"({"pubkey": "k",
      "endpoints": ["https://u.example/{{target}}/{{current_version}}", "https://v.example/"],
      "windows": {"install-mode": "basicUi", "installerArgs": ["/D=C:\\x", "/NCRC"]},
      "dangerous-accept-invalid-certs": true, "dangerousAcceptInvalidHostnames": true})");
  ASSERT_EQ(full.endpoints.size(), 2u);
  // Parsing percent-encodes the braces of the placeholders, and the settings keep the endpoint in
  // that form until a request URL is built.
  EXPECT_EQ(full.endpoints[0].href(),
            "https://u.example/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D");
  EXPECT_EQ(full.windows.install_mode, InstallMode::kBasicUi);
  EXPECT_EQ(full.windows.installer_args, (std::vector<std::string>{"/D=C:\\x", "/NCRC"}));
  EXPECT_TRUE(full.dangerous_accept_invalid_certs);
  EXPECT_TRUE(full.dangerous_accept_invalid_hostnames);
}

}  // namespace
}  // namespace dovra::updater
