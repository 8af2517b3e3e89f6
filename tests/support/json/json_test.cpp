#include "support/json/json.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dovra::json {
namespace {

namespace fs = std::filesystem;

std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// "[a,b]". Texts here are built by appending: g++ 12 at -O3 takes `"[" + text` for an
// overlapping copy (-Wrestrict).
std::string array_of(const std::string& a, const std::string& b) {
  std::string text(1, '[');
  text.append(a).append(1, ',').append(b).append(1, ']');
  return text;
}

TEST(JsonParseStrict, KeepsMemberOrderAndValues) {
  auto v =
      parse_strict(R"({"z": 1, "a": [true, null, -2.5, "x"], "m": {"k": 18446744073709551615}})");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->dump(), R"({"z":1,"a":[true,null,-2.5,"x"],"m":{"k":18446744073709551615}})");
}

TEST(JsonParseStrict, DuplicateKeyKeepsLastValue) {
  auto v = parse_strict(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->dump(), R"({"a":3,"b":2})");
}

// Large objects find their keys through an index: order, repeated keys (before and after the
// index exists) and nested objects must come out as they do for small ones.
TEST(JsonParseStrict, LargeObjectsKeepOrderAndTheLastValueOfARepeatedKey) {
  std::string text = "{";
  Value expected = Value::object();
  for (int i = 0; i < 60; ++i) {
    const std::string key = std::string(1, 'k').append(std::to_string((i * 7) % 40));
    text += "\"" + key + "\":" + std::to_string(i) + ",";
    expected[key] = i;
  }
  text += R"("k3":{"k1":1,"k1":2},"k0":"last"})";
  expected["k3"] = {{"k1", 2}};
  expected["k0"] = "last";
  auto v = parse_strict(text);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->dump(), expected.dump());
}

TEST(JsonParseStrict, DepthLimit) {
  EXPECT_TRUE(parse_strict(nested(kMaxDepth)).has_value());
  auto too_deep = parse_strict(nested(kMaxDepth + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_NE(too_deep.error().find("127"), std::string::npos) << too_deep.error();

  // Objects count like arrays, and the limit applies on every branch, not just the first.
  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += R"({"k":)";
  objects.append(1, '0').append(kMaxDepth, '}');
  EXPECT_TRUE(parse_strict(objects).has_value());
  EXPECT_FALSE(parse_strict(array_of(nested(1), nested(kMaxDepth))).has_value());
  EXPECT_TRUE(parse_strict(array_of(nested(kMaxDepth - 1), nested(kMaxDepth - 1))).has_value());
  // Far beyond the limit still fails cleanly.
  EXPECT_FALSE(parse_strict(std::string(100000, '[')).has_value());

  // A caller's own limit, for a value that goes inside other containers; never above kMaxDepth.
  EXPECT_TRUE(parse_strict(nested(10), 10).has_value());
  EXPECT_EQ(parse_strict(nested(11), 10).error(),
            "nesting of arrays and objects exceeds 10 levels");
  EXPECT_FALSE(parse_strict(nested(kMaxDepth + 1), kMaxDepth + 5).has_value());
}

struct TextCase {
  const char* name;
  std::string text;
  bool ok;
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class JsonSurroundingText : public ::testing::TestWithParam<TextCase> {};

TEST_P(JsonSurroundingText, Decides) {
  const auto& c = GetParam();
  auto v = parse_strict(c.text);
  EXPECT_EQ(v.has_value(), c.ok) << (v ? v->dump() : v.error());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonSurroundingText,
    ::testing::Values(
        TextCase{"BlankLinesAfter", "{\"a\":true}\n\n\r\n", true},
        TextCase{"AllFourWhitespaceAround", " \t\r\n{}\t \r\n", true},
        TextCase{"ByteOrderMark", "\xEF\xBB\xBF{}", false},
        TextCase{"ByteOrderMarkAfterSpace", " \xEF\xBB\xBF{}", false},
        TextCase{"TrailingText", "{} x", false}, TextCase{"SecondValue", "{}{}", false},
        TextCase{"TrailingNul", std::string("{}\0", 3), false},
        TextCase{"TrailingNulAndText", std::string("[1]\0 x", 6), false},
        TextCase{"NulInString", std::string("[\"a\0\"]", 6), false},
        TextCase{"FormFeed", "\f{}", false}, TextCase{"NonBreakingSpace", "{}\xC2\xA0", false},
        TextCase{"Empty", "", false}, TextCase{"OnlyWhitespace", " \n", false},
        TextCase{"Comment", "{} // note", false}, TextCase{"ScalarTop", "\"s\"", true},
        TextCase{"InvalidUtf8InString", "[\"\xC3\x28\"]", false},
        TextCase{"OverlongUtf8InString", "[\"\xC0\xAF\"]", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(JsonParseStrict, ErrorSaysWhere) {
  auto v = parse_strict("{\"a\": tru}");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().find("[json.exception"), std::string::npos) << v.error();
  EXPECT_NE(v.error().find("column"), std::string::npos) << v.error();
}

// JSONTestSuite: y_ files must parse, n_ files must fail, i_ files may do either but must not
// crash.
const fs::path kSuiteDir = fs::path(DOVRA_SOURCE_DIR) / "tests/support/json/data/test_parsing";

std::vector<std::string> suite_files() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kSuiteDir, ec)) {
    if (entry.path().extension() == ".json") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class JsonTestSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(JsonTestSuite, File) {
  const fs::path path = kSuiteDir / GetParam();
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto v = parse_strict(bytes);
  switch (GetParam().front()) {
    case 'y':
      EXPECT_TRUE(v.has_value()) << v.error();
      break;
    case 'n':
      EXPECT_FALSE(v.has_value()) << v->dump();
      break;
    default:
      break;
  }
}

// Without the files the parameterised test above has no cases at all; this one fails instead.
TEST(JsonTestSuiteData, IsPresent) {
  ASSERT_TRUE(fs::is_directory(kSuiteDir)) << kSuiteDir;
  std::map<char, int> kinds;
  for (const std::string& name : suite_files()) ++kinds[name.front()];
  EXPECT_EQ(kinds, (std::map<char, int>{{'i', 35}, {'n', 188}, {'y', 95}})) << kSuiteDir;
}

INSTANTIATE_TEST_SUITE_P(TestParsing, JsonTestSuite, ::testing::ValuesIn(suite_files()),
                         [](const auto& p) {
                           // Distinct files can sanitise to one name ("1.0e+" and "1.0e-"),
                           // so the index keeps test names unique.
                           std::string name = p.param.substr(0, p.param.size() - 5);
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name + "_" + std::to_string(p.index);
                         });

}  // namespace
}  // namespace dovra::json
