// Runs every case of the web-platform-tests URL parsing data (urltestdata.json) as its own test.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/url/url.hpp"

namespace dovra::url {
namespace {

struct WptCase {
  std::size_t index = 0;  // position among the test objects of the file
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  std::map<std::string, std::string> expected;  // href, protocol, ... origin when given
};

// Cases left failing on purpose, by input, with the reason. Empty: every case passes.
const std::map<std::string, std::string>& skipped() {
#ifdef _WIN32
  // Windows builds convert international domains with the system's IdnToAscii, which maps the
  // deviation characters (here U+00DF) as transitional processing does (support/url/README.md).
  static const std::map<std::string, std::string> kSkipped = {
      {"https://fa\xC3\x9F.ExAmPlE/", "IdnToAscii maps U+00DF to \"ss\""},
  };
#else
  static const std::map<std::string, std::string> kSkipped;
#endif
  return kSkipped;
}

constexpr const char* kDataFile = DOVRA_SOURCE_DIR "/tests/support/url/data/urltestdata.json";

// The test objects of the data file, or why there are none.
struct WptData {
  std::vector<WptCase> cases;
  std::string problem;
};

WptData load_data() {
  WptData data;
  std::ifstream file(kDataFile, std::ios::binary);
  if (!file) {
    data.problem = std::string("cannot open ") + kDataFile;
    return data;
  }
  const nlohmann::json items = nlohmann::json::parse(file, nullptr, /*allow_exceptions=*/false);
  if (!items.is_array()) {
    data.problem = std::string(kDataFile) + " is not a JSON array";
    return data;
  }
  try {
    for (const nlohmann::json& item : items) {
      if (!item.is_object()) continue;  // comments
      WptCase c;
      c.index = data.cases.size();
      c.input = item.at("input").get<std::string>();
      if (item.contains("base") && item["base"].is_string()) {
        c.base = item["base"].get<std::string>();
      }
      c.failure = item.value("failure", false);
      for (const char* key : {"href", "origin", "protocol", "username", "password", "host",
                              "hostname", "port", "pathname", "search", "hash"}) {
        if (item.contains(key)) c.expected[key] = item[key].get<std::string>();
      }
      data.cases.push_back(std::move(c));
    }
  } catch (const nlohmann::json::exception& e) {
    data.problem = "test object " + std::to_string(data.cases.size()) + ": " + e.what();
    data.cases.clear();
  }
  return data;
}

const WptData& wpt_data() {
  static const WptData kData = load_data();
  return kData;
}

std::string case_name(const testing::TestParamInfo<WptCase>& info) {
  std::string name = std::to_string(info.param.index);
  name += '_';
  for (unsigned char ch : info.param.input) {
    if (name.size() >= 64) break;
    name += std::isalnum(ch) ? static_cast<char>(ch) : '_';
  }
  return name;
}

std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", ch);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  return out;
}

// Only the index: CTest's test discovery reads this text, and backslashes, brackets or
// semicolons in it would garble the test list. The input is in the test's name and trace.
void PrintTo(const WptCase& c, std::ostream* os) {
  *os << "case " << c.index;
}

class WptUrlTest : public testing::TestWithParam<WptCase> {};

// Without the data the parameterised test below has no cases at all; this one fails instead.
TEST(WptUrlData, LoadsEveryTestObject) {
  ASSERT_EQ(wpt_data().problem, "");
  EXPECT_EQ(wpt_data().cases.size(), 891u) << kDataFile;
}

TEST_P(WptUrlTest, Parses) {
  const WptCase& c = GetParam();
  if (auto it = skipped().find(c.input); it != skipped().end()) GTEST_SKIP() << it->second;
  SCOPED_TRACE("input: " + printable(c.input) + "  base: " + printable(c.base.value_or("(none)")));

  std::optional<Url> base;
  if (c.base) {
    auto parsed_base = Url::parse(*c.base);
    if (!parsed_base) {
      EXPECT_TRUE(c.failure) << "the base fails to parse: " << parsed_base.error();
      return;
    }
    base = std::move(*parsed_base);
  }
  const auto url = Url::parse(c.input, base ? &*base : nullptr);
  if (c.failure) {
    EXPECT_FALSE(url.has_value()) << "parsed as " << printable(url->href());
    return;
  }
  ASSERT_TRUE(url.has_value()) << "failed: " << url.error();

  const std::map<std::string, std::string> actual = {
      {"href", url->href()},
      {"origin", url->origin()},
      {"protocol", std::string(url->protocol())},
      {"username", std::string(url->username())},
      {"password", std::string(url->password())},
      {"host", std::string(url->host_and_port())},
      {"hostname", std::string(url->hostname())},
      {"port", std::string(url->port_text())},
      {"pathname", std::string(url->pathname())},
      {"search", std::string(url->search())},
      {"hash", std::string(url->hash())},
  };
  for (const auto& [key, expected] : c.expected) {
    EXPECT_EQ(printable(actual.at(key)), printable(expected)) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(UrlTestData, WptUrlTest, testing::ValuesIn(wpt_data().cases), case_name);

}  // namespace
}  // namespace dovra::url
