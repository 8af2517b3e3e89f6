/*
 * Checks the GPU preference in three steps: the decision drawn from the settings text, the path of
 * the settings file, and the change made to the browser-arguments variable. The first step needs
 * only strings, so a table of contents feeds wants_gpu_disabled directly. The later steps run
 * settings_file and apply_gpu_preference against a FakePlatform made inside the test, with
 * temporary folders where a real file is read. Together they hold the rule that an absent or
 * unreadable preference leaves the environment alone, and that only a failing set_env is reported
 * as an error.
 */
#include "src/lib/gpu_preference.hpp"

#include <gtest/gtest.h>

#include "tests/src/fake_platform.hpp"

namespace dovra::app {
namespace {

using fakes::FakePlatform;
using fakes::TempDir;
using fakes::write_settings;

// An object at level 1 holding arrays nested `levels` deep below it, and the preference on.
std::string nested(int levels) {
  // nested(2) ends in "deep":[[]]}, which is three levels with the object, so the depth is
  // `levels` + 1 and Depth127 passes 126. The preference stands before the deep member, so the
  // false expected for Depth128 shows that the whole text is rejected even though a true came
  // first.
  return R"({"disableGpuAcceleration":true,"deep":)" + std::string(levels, '[') +
         std::string(levels, ']') + "}";
}

// The name becomes the last part of the test's name, so it has to be unique in its table and made
// of letters and digits.
struct ContentCase {
  const char* name;
  std::string content;
  bool disabled;
};
// GoogleTest finds this by argument-dependent lookup and prints the short name in place of a dump
// of the object's bytes.
void PrintTo(const ContentCase& c, std::ostream* os) {
  *os << c.name;
}

class GpuPreferenceContent : public ::testing::TestWithParam<ContentCase> {};

TEST_P(GpuPreferenceContent, Decides) {
  EXPECT_EQ(wants_gpu_disabled(GetParam().content), GetParam().disabled) << GetParam().content;
}

// TrailingNul gives its length because a string built from a plain literal would end at the NUL:
// the object takes 32 characters and the NUL is the 33rd. In StateIsString the value of `state` is
// text that itself looks like JSON, and it is not parsed a second time.
INSTANTIATE_TEST_SUITE_P(
    Cases, GpuPreferenceContent,
    ::testing::Values(
        // The top-level boolean alone decides.
        ContentCase{"TopTrue", R"({"disableGpuAcceleration": true})", true},
        ContentCase{"TopFalse", R"({"disableGpuAcceleration": false})", false},
        ContentCase{
            "TopTrueStateFalse",
            R"({"disableGpuAcceleration": true, "state": {"disableGpuAcceleration": false}})",
            true},
        ContentCase{
            "TopFalseStateTrue",
            R"({"disableGpuAcceleration": false, "state": {"disableGpuAcceleration": true}})",
            false},
        ContentCase{
            "StateBeforeTopFalse",
            R"({"state": {"disableGpuAcceleration": true}, "disableGpuAcceleration": false})",
            false},
        // A top-level member that is not a boolean defers to `state`.
        ContentCase{
            "TopStringDefersToState",
            R"({"disableGpuAcceleration": "true", "state": {"disableGpuAcceleration": true}})",
            true},
        ContentCase{
            "TopNullDefersToState",
            R"({"disableGpuAcceleration": null, "state": {"disableGpuAcceleration": true}})", true},
        ContentCase{"TopStringAlone", R"({"disableGpuAcceleration": "true"})", false},
        // Only a boolean true inside `state` counts.
        ContentCase{"StateTrue", R"({"state": {"disableGpuAcceleration": true}})", true},
        ContentCase{"StateOne", R"({"state": {"disableGpuAcceleration": 1}})", false},
        ContentCase{"StateString", R"({"state": {"disableGpuAcceleration": "true"}})", false},
        ContentCase{"StateFalse", R"({"state": {"disableGpuAcceleration": false}})", false},
        ContentCase{"StateEmpty", R"({"state": {}})", false},
        ContentCase{"StateIsString", R"({"state": "{\"disableGpuAcceleration\": true}"})", false},
        ContentCase{"StateIsArray", R"({"state": [{"disableGpuAcceleration": true}]})", false},
        ContentCase{"StateDeeper", R"({"state": {"state": {"disableGpuAcceleration": true}}})",
                    false},
        ContentCase{"KeysAreCaseSensitive", R"({"DisableGpuAcceleration": true})", false},
        ContentCase{
            "OtherMembersIgnored",
            R"({"theme": "dark", "zoom": [1, 2, {"a": null}], "disableGpuAcceleration": true})",
            true},
        ContentCase{"EmptyObject", "{}", false},
        // The top level must be an object.
        ContentCase{"TopArray", R"([{"disableGpuAcceleration": true}])", false},
        ContentCase{"TopString", R"("disableGpuAcceleration")", false},
        ContentCase{"TopNumber", "1", false}, ContentCase{"TopTrueLiteral", "true", false},
        // Surroundings: blank lines are fine, anything else makes the file unreadable.
        ContentCase{"TrailingBlankLines", "{\"disableGpuAcceleration\": true}\r\n\n \t\n", true},
        ContentCase{"LeadingBlanks", " \t\r\n{\"disableGpuAcceleration\": true}", true},
        ContentCase{"TrailingText", "{\"disableGpuAcceleration\": true}\nx", false},
        ContentCase{"TrailingSecondObject", "{\"disableGpuAcceleration\": true}{}", false},
        ContentCase{"TrailingNul", std::string("{\"disableGpuAcceleration\": true}\0", 33), false},
        ContentCase{"ByteOrderMark", "\xEF\xBB\xBF{\"disableGpuAcceleration\": true}", false},
        ContentCase{"Empty", "", false}, ContentCase{"BlanksOnly", " \n", false},
        ContentCase{"Truncated", R"({"disableGpuAcceleration": true)", false},
        ContentCase{"TrailingComma", R"({"disableGpuAcceleration": true,})", false},
        ContentCase{"Comment", "{\"disableGpuAcceleration\": true} // on", false},
        // Nesting: the top-level object is level 1; 127 levels are accepted, 128 are not.
        ContentCase{"Depth127", nested(126), true}, ContentCase{"Depth128", nested(127), false}),
    [](const ::testing::TestParamInfo<ContentCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(GpuPreferenceFile, LivesInTheRoamingFolder) {
  FakePlatform os;
  os.roaming = "/roaming";
  os.local = "/local";
  EXPECT_EQ(settings_file(os),
            std::filesystem::path("/roaming/dovra/desktop/config/dovra-settings.json"));
  // The local folder is no part of the resulting path, yet without it there is no settings file
  // either.
  os.local.reset();
  EXPECT_EQ(settings_file(os), std::nullopt);
  // Put back so that the next check fails for want of the roaming folder alone.
  os.local = "/local";
  os.roaming.reset();
  EXPECT_EQ(settings_file(os), std::nullopt);
}

// What lies at the settings path, and what becomes of an inherited variable.
enum class Layout { kNothing, kFile, kFolder, kNoRoaming, kNoLocal };

// `inherited` is the variable before the call and `expected` the variable after it. Unset means
// that it does not exist, which is different from an empty value.
struct ApplyCase {
  const char* name;
  Layout layout;
  std::string content;
  std::optional<std::string> inherited;
  std::optional<std::string> expected;
};
void PrintTo(const ApplyCase& c, std::ostream* os) {
  *os << c.name;
}

class GpuPreferenceApply : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(GpuPreferenceApply, SetsTheVariableOnlyWhenAsked) {
  const auto& c = GetParam();
  TempDir roaming, local;
  FakePlatform os;
  os.roaming = roaming.path();
  os.local = local.path();
  // Written straight into the map, since going through set_env would raise the call count checked
  // at the end.
  if (c.inherited) os.env[std::string(kBrowserArgsVariable)] = *c.inherited;
  switch (c.layout) {
    case Layout::kNothing:
      break;
    case Layout::kFile:
      write_settings(roaming.path(), c.content);
      break;
    case Layout::kFolder:
      // A folder carrying the file's own name: the path exists but cannot be read as a file, and
      // this has to count as no preference.
      std::filesystem::create_directories(roaming.path() / "dovra" / "desktop" / "config" /
                                          "dovra-settings.json");
      break;
    case Layout::kNoRoaming:
      // The file is written although the known folder is then withdrawn. With the preference on
      // and present on disk, only the missing folder can explain why the variable is left alone.
      write_settings(roaming.path(), c.content);
      os.roaming.reset();
      break;
    case Layout::kNoLocal:
      write_settings(roaming.path(), c.content);
      os.local.reset();
      break;
  }

  auto applied = apply_gpu_preference(os);
  // In none of these layouts is a missing or unreadable file an error; the call succeeds without
  // acting.
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(os.get_env(kBrowserArgsVariable), c.expected);
  // One call is expected where the value changes, as in OnReplacesInherited, and none where it
  // stays, as in OffKeepsInherited. Comparing values alone would not notice a needless rewrite of
  // the same text.
  EXPECT_EQ(os.set_env_calls, c.expected != c.inherited ? 1 : 0);
}

constexpr const char* kOn = R"({"disableGpuAcceleration": true})";
constexpr const char* kOff = R"({"disableGpuAcceleration": false})";

// OnReplacesInherited shows that the inherited arguments are dropped, not extended: both earlier
// switches are gone afterwards. UnreadableKeepsInherited stops in the middle of the word `true`,
// so a parser that accepted a partial literal would fail it.
INSTANTIATE_TEST_SUITE_P(
    Cases, GpuPreferenceApply,
    ::testing::Values(
        ApplyCase{"NoFile", Layout::kNothing, "", std::nullopt, std::nullopt},
        ApplyCase{"NoFileKeepsInherited", Layout::kNothing, "", "--enable-features=X",
                  "--enable-features=X"},
        ApplyCase{"On", Layout::kFile, kOn, std::nullopt, "--disable-gpu"},
        ApplyCase{"OnReplacesInherited", Layout::kFile, kOn, "--enable-features=X --mute-audio",
                  "--disable-gpu"},
        ApplyCase{"OffKeepsInherited", Layout::kFile, kOff, "--mute-audio", "--mute-audio"},
        ApplyCase{"UnreadableKeepsInherited", Layout::kFile, "{\"disableGpuAcceleration\": tru",
                  "--mute-audio", "--mute-audio"},
        ApplyCase{"EmptyFile", Layout::kFile, "", std::nullopt, std::nullopt},
        ApplyCase{"FolderInPlaceOfFile", Layout::kFolder, "", std::nullopt, std::nullopt},
        ApplyCase{"NoRoamingFolder", Layout::kNoRoaming, kOn, std::nullopt, std::nullopt},
        ApplyCase{"NoLocalFolder", Layout::kNoLocal, kOn, std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<ApplyCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(GpuPreferenceApplyFailure, SettingTheVariableFailsWithItsMessage) {
  TempDir roaming, local;
  FakePlatform os;
  os.roaming = roaming.path();
  os.local = local.path();
  // Only the text of this error reaches the message expected below; the number 22 does not appear
  // there.
  os.set_env_error = platform::OsError{22, "Invalid argument"};
  write_settings(roaming.path(), kOn);

  auto applied = apply_gpu_preference(os);
  ASSERT_FALSE(applied.has_value());
  // The variable's name and its value each stand in double quotes inside backticks, and the
  // system's text comes last.
  EXPECT_EQ(applied.error(),
            "failed to set environment variable `\"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS\"` to "
            "`\"--disable-gpu\"`: Invalid argument");
}

TEST(GpuPreferenceApplyFailure, NotAttemptedWhenThePreferenceIsOff) {
  TempDir roaming, local;
  FakePlatform os;
  os.roaming = roaming.path();
  os.local = local.path();
  // The failure stays armed so that any attempt to set the variable would turn the result into an
  // error. The call count then confirms that none was made.
  os.set_env_error = platform::OsError{22, "Invalid argument"};
  write_settings(roaming.path(), kOff);
  EXPECT_TRUE(apply_gpu_preference(os).has_value());
  EXPECT_EQ(os.set_env_calls, 0);
}

}  // namespace
}  // namespace dovra::app
