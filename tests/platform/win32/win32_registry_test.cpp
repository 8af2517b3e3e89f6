// The Windows registry functions against the real registry (wine's on the build machine). Every
// test works below a key of its own and removes it afterwards. Wine runs every process as an
// administrator and keeps HKEY_CLASSES_ROOT as HKEY_LOCAL_MACHINE\Software\Classes only, so
// refusals on the machine-wide hive and the per-user part of the merged view are not tested
// here.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.hpp"
#include "platform/registry.hpp"

namespace dovra::platform {
namespace {

// Builds the tail that describe() is expected to append to a message, leading space included.
// Or-ing the code into 0x80070000 gives the HRESULT form of a Win32 error: code 2 becomes "
// (0x80070002)", 13 characters, so the buffer has room to spare.
std::string hresult_suffix(std::uint32_t code) {
  char text[32];
  std::snprintf(text, sizeof text, " (0x%08X)", 0x80070000u | code);
  return text;
}

// Runs each TEST_P once per hive, with GetParam() choosing the hive. Tests reach their keys
// through path(), which keeps them below base_, the one key TearDown deletes.
class Win32Registry : public ::testing::TestWithParam<RegistryHive> {
 protected:
  void SetUp() override {
    // Static because googletest builds a new fixture object for every test. The process id keeps
    // parallel runs apart: the first test of process 1234 gets "DovraRegistryTest\p1234_1".
    static int counter = 0;
    base_ = "DovraRegistryTest\\p" + std::to_string(GetCurrentProcessId()) + "_" +
            std::to_string(++counter);
    // HKEY_CLASSES_ROOT already shows the contents of Software\Classes, so only the other two
    // hives need the Software level in front.
    if (GetParam() != RegistryHive::kClassesRoot) base_ = "Software\\" + base_;
  }
  // The result is dropped because a test may never have created base_, and deleting a missing key
  // is an error.
  void TearDown() override { (void)registry().delete_tree(GetParam(), base_); }

  Registry& registry() { return native_registry(); }
  // An empty sub gives base_ itself without a trailing backslash, which the registry functions
  // would refuse as a bad path.
  std::string path(std::string_view sub = "") const {
    return sub.empty() ? base_ : base_ + "\\" + std::string(sub);
  }
  // Folds the outcome of an open into one number to compare, with 0 meaning the key opened. The
  // key is local, so it is gone again before the caller deletes anything.
  std::uint32_t error_of_open(std::string_view sub, RegistryAccess access = RegistryAccess::kRead) {
    auto key = registry().open_key(GetParam(), path(sub), access);
    return key ? 0 : key.error().code;
  }

  std::string base_;
};

TEST_P(Win32Registry, ValuesRoundTripWithTheirTypes) {
  auto key = registry().create_key(GetParam(), path("Values"));
  ASSERT_TRUE(key) << describe(key.error());
  struct Case {
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  // The empty name is the key's default value. The binary cases cover a zero byte inside the data
  // and data of no length at all.
  const Case cases[] = {
      {"", kRegSz, *registry_string_data("URL:Dovra")},
      {"URL Protocol", kRegSz, *registry_string_data("")},
      {"command", kRegExpandSz, *registry_string_data(R"("%ProgramFiles%\dovra.exe" "%1")")},
      {"caf\xC3\xA9", kRegSz, *registry_string_data("\xE2\x82\xAC \xF0\x9F\x98\x80")},
      {"count", kRegDword, {1, 2, 3, 4}},
      {"blob", kRegBinary, {0, 0xFF, 0x10}},
      {"empty", kRegBinary, {}},
  };
  // All values are written before any is read, so one that overwrote another would show up in the
  // second loop.
  for (const auto& c : cases) {
    ASSERT_TRUE((*key)->set_value(c.name, c.type, c.data)) << c.name;
  }
  // Read back through a second key opened for reading, with the path in another case.
  std::string other_case = path("VALUES");
  // The cast to unsigned char matters because toupper is undefined for negative char values.
  for (char& ch : other_case) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto reader = registry().open_key(GetParam(), other_case, RegistryAccess::kRead);
  ASSERT_TRUE(reader) << describe(reader.error());
  for (const auto& c : cases) {
    auto value = (*reader)->query_value(c.name);
    ASSERT_TRUE(value) << c.name << ": " << describe(value.error());
    EXPECT_EQ(value->type, c.type) << c.name;
    // Compares raw bytes, so a string's stored length counts as well as its text.
    EXPECT_EQ(value->data, c.data) << c.name;
  }
  // The bytes C3 89 are the capital of the C3 A9 it was stored under, so case is ignored beyond
  // ASCII too.
  auto text = (*reader)->query_value("caf\xC3\x89");  // value names ignore case too
  ASSERT_TRUE(text);
  EXPECT_EQ(registry_string(*text), "\xE2\x82\xAC \xF0\x9F\x98\x80");
}

TEST_P(Win32Registry, SetStringReplacesAValue) {
  auto key = registry().create_key(GetParam(), path());
  ASSERT_TRUE(key);
  ASSERT_TRUE(set_string(**key, "v", "first"));
  // The longer text shows that a read returns the new length and not the one stored first.
  ASSERT_TRUE(set_string(**key, "v", "second, longer than the first"));
  auto value = (*key)->query_value("v");
  ASSERT_TRUE(value);
  EXPECT_EQ(registry_string(*value), "second, longer than the first");
  // C3 opens a two-byte UTF-8 sequence that never continues, so the text cannot be converted.
  EXPECT_EQ(set_string(**key, "v", "\xC3").error().code, kErrorInvalidParameter);
}

TEST_P(Win32Registry, CreateMakesMissingParentsAndDeleteTreeRemovesAll) {
  for (const char* sub : {"a\\b\\c", "a\\b\\d", "a\\e"}) {
    auto key = registry().create_key(GetParam(), path(sub));
    ASSERT_TRUE(key) << sub << ": " << describe(key.error());
    ASSERT_TRUE(set_string(**key, "", sub));
  }
  // No call created "a\b" by name; it exists only as the parent of "a\b\c" and "a\b\d".
  EXPECT_EQ(error_of_open("a\\b"), 0u);
  ASSERT_TRUE(registry().delete_tree(GetParam(), path("a\\b")));
  EXPECT_EQ(error_of_open("a\\b\\c"), kErrorFileNotFound);
  EXPECT_EQ(error_of_open("a\\b"), kErrorFileNotFound);
  // The sibling outside the deleted subtree has to survive.
  EXPECT_EQ(error_of_open("a\\e"), 0u);
  // A second removal finds nothing.
  auto again = registry().delete_tree(GetParam(), path("a\\b"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, kErrorFileNotFound);
}

TEST_P(Win32Registry, MissingKeysAndValuesReportFileNotFound) {
  EXPECT_EQ(error_of_open("missing"), kErrorFileNotFound);
  // Asking for write access must not create the key; only create_key does that.
  EXPECT_EQ(error_of_open("missing", RegistryAccess::kReadWrite), kErrorFileNotFound);
  // The key has to exist here, so that the error can only come from the missing value.
  auto key = registry().create_key(GetParam(), path());
  ASSERT_TRUE(key);
  auto value = (*key)->query_value("missing");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().code, kErrorFileNotFound);
  // The message is the system's; only its form is ours.
  EXPECT_FALSE(value.error().message.empty());
  EXPECT_TRUE(describe(value.error()).ends_with(hresult_suffix(kErrorFileNotFound)))
      << describe(value.error());
}

TEST_P(Win32Registry, KeyOpenedForReadingRefusesWrites) {
  ASSERT_TRUE(registry().create_key(GetParam(), path()));
  auto key = registry().open_key(GetParam(), path(), RegistryAccess::kRead);
  ASSERT_TRUE(key);
  auto set = set_string(**key, "v", "x");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().code, kErrorAccessDenied);
  // The same write succeeds through a second open of the same key, so the refusal above came from
  // the requested access and not from the key's permissions.
  auto writable = registry().open_key(GetParam(), path(), RegistryAccess::kReadWrite);
  ASSERT_TRUE(writable);
  EXPECT_TRUE(set_string(**writable, "v", "x"));
}

TEST_P(Win32Registry, MalformedPathsAreRefusedBeforeTheSystemSeesThem) {
  struct Case {
    std::string path;
    std::uint32_t code;
  };
  // In order: a leading, a trailing and a doubled backslash, then a cut-off UTF-8 sequence. The
  // base key is never created here, so a lookup would report file-not-found instead of these
  // codes.
  const Case cases[] = {
      {"\\" + path(), kErrorBadPathname},
      {path() + "\\", kErrorBadPathname},
      {path() + "\\\\x", kErrorBadPathname},
      {path("\xC3"), kErrorInvalidParameter},
  };
  for (const auto& c : cases) {
    auto opened = registry().open_key(GetParam(), c.path, RegistryAccess::kRead);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error().code, c.code) << c.path;
    auto created = registry().create_key(GetParam(), c.path);
    ASSERT_FALSE(created) << c.path;
    EXPECT_EQ(created.error().code, c.code) << c.path;
    auto deleted = registry().delete_tree(GetParam(), c.path);
    ASSERT_FALSE(deleted) << c.path;
    EXPECT_EQ(deleted.error().code, c.code) << c.path;
  }
  // Removing a whole hive is never done.
  auto root = registry().delete_tree(GetParam(), "");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().code, kErrorAccessDenied);
}

INSTANTIATE_TEST_SUITE_P(Hives, Win32Registry,
                         ::testing::Values(RegistryHive::kCurrentUser, RegistryHive::kLocalMachine,
                                           RegistryHive::kClassesRoot),
                         [](const ::testing::TestParamInfo<RegistryHive>& hive) {
                           // The returned text becomes the last part of the test's name, so it
                           // must be unique and hold only letters, digits or underscores.
                           switch (hive.param) {
                             case RegistryHive::kCurrentUser:
                               return std::string("CurrentUser");
                             case RegistryHive::kLocalMachine:
                               return std::string("LocalMachine");
                             case RegistryHive::kClassesRoot:
                               return std::string("ClassesRoot");
                           }
                           // Reached only by a hive without a case above; googletest rejects an
                           // empty name.
                           return std::string();
                         });

TEST(Win32RegistryMessages, ComeFromTheSystemInTheHresultForm) {
  for (std::uint32_t code : {kErrorFileNotFound, kErrorAccessDenied, kErrorInvalidParameter}) {
    const RegistryError error = registry_error(code);
    EXPECT_EQ(error.code, code);
    EXPECT_FALSE(error.message.empty()) << code;
    // System message texts normally end in a line break, which would separate the message from the
    // code that describe() adds.
    EXPECT_FALSE(error.message.ends_with("\n")) << code;
    EXPECT_EQ(describe(error), error.message + hresult_suffix(code));
  }
  // A number the system has no text for gives the bare HRESULT.
  EXPECT_EQ(describe(registry_error(0xBEEF)), "0x8007BEEF");
}

TEST(Win32RegistryClassesRoot, KeysWrittenThereAreMachineWideClassesUnderWine) {
  // What wine shows: HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\Software\Classes. On Windows a new
  // key there may land in the per-user part instead; either way the merged view reads it.
  const std::string name = "DovraRegistryTest.p" + std::to_string(GetCurrentProcessId());
  // No fixture cleans up in this test, so it deletes its key itself at the end.
  auto& registry = native_registry();
  auto key = registry.create_key(RegistryHive::kClassesRoot, name);
  ASSERT_TRUE(key);
  ASSERT_TRUE(set_string(**key, "", "URL:Dovra"));
  auto merged = registry.open_key(RegistryHive::kClassesRoot, name, RegistryAccess::kRead);
  ASSERT_TRUE(merged);
  EXPECT_EQ(registry_string(*(*merged)->query_value("")), "URL:Dovra");
  const std::string classes = "Software\\Classes\\" + name;
  // Only the yes or no is kept; the opened key is a temporary and is released before the tree is
  // deleted.
  const bool in_user =
      registry.open_key(RegistryHive::kCurrentUser, classes, RegistryAccess::kRead).has_value();
  const bool in_machine =
      registry.open_key(RegistryHive::kLocalMachine, classes, RegistryAccess::kRead).has_value();
  EXPECT_TRUE(in_user || in_machine);
  ASSERT_TRUE(registry.delete_tree(RegistryHive::kClassesRoot, name));
  // Deleting through the merged view must also remove what was created through it.
  EXPECT_FALSE(registry.open_key(RegistryHive::kClassesRoot, name, RegistryAccess::kRead));
}

}  // namespace
}  // namespace dovra::platform
