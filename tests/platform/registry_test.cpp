// The registry helpers and the file-backed registry of the tests on temporary folders.
#include "platform/registry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tests/platform/file_registry.hpp"
#include "tests/src/fake_platform.hpp"

namespace dovra::platform {
namespace {

using app::fakes::TempDir;

// Several registries can be made on one set of folders, which is how the tests stand in for
// separate processes or users.
struct Folders {
  TempDir dir;
  // Neither folder is made here; the first create_key does that. The default of true skips the
  // permission probe, so results do not depend on the rights of the account running the tests, and
  // std::nullopt would bring the probe back.
  FileRegistry::Options options(std::optional<bool> machine_writable = true) const {
    return {dir.path() / "user", dir.path() / "machine", machine_writable};
  }
};

// Folds the outcome into one string, so a single comparison shows both the text and the step that
// failed: "open: " for the key, "query: " for the value. Without a name it reads the key's default
// value, whose name is empty.
std::string text_of(Registry& registry, RegistryHive hive, std::string_view path,
                    std::string_view name = "") {
  auto key = registry.open_key(hive, path, RegistryAccess::kRead);
  if (!key) return "open: " + describe(key.error());
  auto value = (*key)->query_value(name);
  if (!value) return "query: " + describe(value.error());
  return registry_string(*value).value_or("<not text>");
}

// Creates the key if needed and sets a text value. A failed ASSERT leaves only this helper, so the
// calling test goes on with its next line.
void write(Registry& registry, RegistryHive hive, std::string_view path, std::string_view name,
           std::string_view text) {
  auto key = registry.create_key(hive, path);
  ASSERT_TRUE(key) << describe(key.error());
  auto set = set_string(**key, name, text);
  ASSERT_TRUE(set) << describe(set.error());
}

TEST(RegistryErrors, DescribeUsesHresultForm) {
  EXPECT_EQ(describe(registry_error(kErrorAccessDenied)), "Access is denied. (0x80070005)");
  EXPECT_EQ(describe(registry_error(kErrorFileNotFound)),
            "The system cannot find the file specified. (0x80070002)");
  // A code without a known message gives only the number: 12345 is 0x3039, placed in the low half
  // of 0x80070000.
  EXPECT_EQ(describe(registry_error(12345)), "0x80073039");
}

TEST(RegistryStrings, StoredFormIsUtf16WithNul) {
  // Two bytes per unit, low byte first: 'a' is 61 00, U+00E9 is E9 00, and the closing NUL is 00
  // 00.
  EXPECT_EQ(registry_string_data("a\xC3\xA9"), (std::vector<std::uint8_t>{'a', 0, 0xE9, 0, 0, 0}));
  // U+1F600 lies above U+FFFF and needs the surrogate pair D83D DE00, stored as 3D D8 00 DE.
  EXPECT_EQ(registry_string_data("\xF0\x9F\x98\x80"),
            (std::vector<std::uint8_t>{0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
  // A lead byte with nothing after it is not UTF-8, so there is no stored form.
  EXPECT_FALSE(registry_string_data("\xC3"));
  EXPECT_FALSE(registry_string_data("\xED\xA0\x80"));  // an encoded surrogate

  // No text means that the value cannot be read as text. Empty data of a text type is different
  // and gives an empty string.
  struct Case {
    RegistryValue value;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {{kRegSz, {'h', 0, 'i', 0, 0, 0, 0, 0}}, "hi"},  // trailing NULs dropped
      {{kRegExpandSz, {'%', 0, '1', 0}}, "%1"},        // no NUL, not expanded
      {{kRegSz, {}}, ""},
      {{kRegDword, {1, 0, 0, 0}}, std::nullopt},       // not a text type
      {{kRegSz, {'a', 0, 'b'}}, std::nullopt},         // odd byte count
      {{kRegSz, {0x00, 0xDC, 0, 0}}, std::nullopt},    // lone low surrogate
      {{kRegSz, {0x3D, 0xD8, 'a', 0}}, std::nullopt},  // unpaired high surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry_string(c.value), c.text) << c.value.data.size();
  }
}

// Three writes with different spellings must land in one key, and a second registry on the same
// folders must find them, which shows that the state is in the file and not in the object.
TEST(RegistryFile, ValuesPersistAcrossInstancesAndIgnoreCase) {
  Folders folders;
  {
    FileRegistry registry(folders.options());
    write(registry, RegistryHive::kCurrentUser, "Software\\Classes\\dovra", "", "URL:x");
    write(registry, RegistryHive::kCurrentUser, "SOFTWARE\\classes\\DOVRA", "URL Protocol", "");
    write(registry, RegistryHive::kCurrentUser, "software\\Classes\\dovra", "url protocol", "y");
  }
  FileRegistry again(folders.options());
  EXPECT_EQ(text_of(again, RegistryHive::kCurrentUser, "software\\classes\\Dovra"), "URL:x");
  EXPECT_EQ(text_of(again, RegistryHive::kCurrentUser, "Software\\Classes\\dovra", "URL PROTOCOL"),
            "y");
  // One key, not three differently spelt ones.
  std::ifstream file(folders.dir.path() / "user" / "HKCU.json");
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The second write walked into the existing "Software" key, so its own spelling was never
  // stored.
  EXPECT_EQ(content.find("SOFTWARE"), std::string::npos);
  // The third write reused the stored value name, so the first and the last match are the same
  // place.
  EXPECT_EQ(content.find("URL Protocol"), content.rfind("URL Protocol"));

  // A non-text value keeps its type and bytes.
  auto key = again.create_key(RegistryHive::kCurrentUser, "Software\\Bits");
  ASSERT_TRUE(key);
  // A kRegDword value has no text form, so these bytes go through the hex form, as "07000000", and
  // must come back unchanged.
  const std::vector<std::uint8_t> bytes = {7, 0, 0, 0};
  ASSERT_TRUE((*key)->set_value("n", kRegDword, bytes));
  FileRegistry third(folders.options());
  auto read = third.open_key(RegistryHive::kCurrentUser, "Software\\Bits", RegistryAccess::kRead);
  ASSERT_TRUE(read);
  auto value = (*read)->query_value("n");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, kRegDword);
  EXPECT_EQ(value->data, bytes);
}

TEST(RegistryFile, MissingKeysAndValues) {
  Folders folders;
  FileRegistry registry(folders.options());
  // The hive has no file yet. That counts as an empty hive, so the error is about the key and not
  // about reading.
  EXPECT_EQ(text_of(registry, RegistryHive::kCurrentUser, "Software\\None"),
            "open: The system cannot find the file specified. (0x80070002)");
  write(registry, RegistryHive::kCurrentUser, "Software\\Some", "other", "v");
  // The key exists with only "other" in it, so opening works and the default value is what is
  // missing.
  EXPECT_EQ(text_of(registry, RegistryHive::kCurrentUser, "Software\\Some"),
            "query: The system cannot find the file specified. (0x80070002)");
  // Each path leaves an empty part when split: at the start, in the middle and at the end.
  for (std::string_view bad : {"\\Software", "Software\\\\Some", "Software\\"}) {
    EXPECT_FALSE(registry.create_key(RegistryHive::kCurrentUser, bad)) << bad;
  }
  // A key opened for reading refuses writes.
  auto key = registry.open_key(RegistryHive::kCurrentUser, "Software\\Some", RegistryAccess::kRead);
  ASSERT_TRUE(key);
  // The user hive is writable, so the refusal comes from the access the key was opened with.
  EXPECT_EQ((*key)->set_value("", kRegSz, {}).error().code, kErrorAccessDenied);
}

TEST(RegistryFile, ClassesRootMergesUserOverMachine) {
  Folders folders;
  FileRegistry registry(folders.options());
  write(registry, RegistryHive::kLocalMachine, "Software\\Classes\\both", "", "machine");
  write(registry, RegistryHive::kLocalMachine, "Software\\Classes\\machine-only", "", "machine");
  write(registry, RegistryHive::kCurrentUser, "Software\\Classes\\both", "", "user");
  // The key is in both hives and the per-user one hides the other; the capital B checks that the
  // merged view ignores case too.
  EXPECT_EQ(text_of(registry, RegistryHive::kClassesRoot, "Both"), "user");
  EXPECT_EQ(text_of(registry, RegistryHive::kClassesRoot, "machine-only"), "machine");
  // Only the start is compared, because what matters is that opening failed in both hives.
  EXPECT_EQ(text_of(registry, RegistryHive::kClassesRoot, "neither").substr(0, 5), "open:");

  // Keys created through the merged view are per-user.
  write(registry, RegistryHive::kClassesRoot, "fresh", "", "new");
  EXPECT_EQ(text_of(registry, RegistryHive::kCurrentUser, "Software\\Classes\\fresh"), "new");
}

TEST(RegistryFile, DeleteTreeRemovesEverythingBelow) {
  Folders folders;
  FileRegistry registry(folders.options());
  write(registry, RegistryHive::kCurrentUser, "Software\\Classes\\p\\shell\\open\\command", "",
        "c");
  write(registry, RegistryHive::kCurrentUser, "Software\\Classes\\p\\DefaultIcon", "", "i");
  write(registry, RegistryHive::kCurrentUser, "Software\\Classes\\q", "", "keep");
  // The spelling differs from the stored one in two parts, so the key has to be found by name
  // without case and erased under its own spelling.
  ASSERT_TRUE(registry.delete_tree(RegistryHive::kCurrentUser, "software\\classes\\P"));
  for (std::string_view gone : {"Software\\Classes\\p", "Software\\Classes\\p\\DefaultIcon",
                                "Software\\Classes\\p\\shell\\open\\command"}) {
    EXPECT_FALSE(registry.open_key(RegistryHive::kCurrentUser, gone, RegistryAccess::kRead));
  }
  // A sibling under the same parent must survive, since only one member of the parent's keys is
  // erased.
  EXPECT_EQ(text_of(registry, RegistryHive::kCurrentUser, "Software\\Classes\\q"), "keep");
  // The parent is still there, but the key itself is gone, so a second delete reports it as not
  // found.
  EXPECT_EQ(registry.delete_tree(RegistryHive::kCurrentUser, "Software\\Classes\\p").error().code,
            kErrorFileNotFound);
}

TEST(RegistryFile, MachineHiveIsReadOnlyWithoutRights) {
  Folders folders;
  {
    // The override plays a process with rights, which fills the machine-wide hive for the one
    // without.
    FileRegistry admin(folders.options(true));
    write(admin, RegistryHive::kLocalMachine, "Software\\Classes\\p", "", "machine");
  }
  FileRegistry user(folders.options(false));
  EXPECT_EQ(text_of(user, RegistryHive::kLocalMachine, "Software\\Classes\\p"), "machine");
  // The key exists, so the answer is missing access and not a missing key.
  EXPECT_EQ(user.delete_tree(RegistryHive::kLocalMachine, "Software\\Classes\\p").error().code,
            kErrorAccessDenied);
  // Creating checks the right before it looks for the key, so a key that does not exist is refused
  // in the same way.
  EXPECT_EQ(user.create_key(RegistryHive::kLocalMachine, "Software\\Other").error().code,
            kErrorAccessDenied);
  // Asking for write access fails at opening already, not at the first write, although the same
  // key opens for reading above.
  EXPECT_EQ(
      user.open_key(RegistryHive::kLocalMachine, "Software\\Classes\\p", RegistryAccess::kReadWrite)
          .error()
          .code,
      kErrorAccessDenied);
  // None of the refused calls may have changed the value.
  EXPECT_EQ(text_of(user, RegistryHive::kLocalMachine, "Software\\Classes\\p"), "machine");
  // The per-user hive is unaffected.
  write(user, RegistryHive::kCurrentUser, "Software\\Classes\\p", "", "user");
}

// The cases run from broken JSON through a wrong root and a wrong "keys" to single values: no
// data, three members, a type of 2^32, a negative type and an odd number of hex digits.
TEST(RegistryFile, DamagedFileIsReportedNotOverwritten) {
  Folders folders;
  std::filesystem::create_directories(folders.dir.path() / "user");
  const auto file = folders.dir.path() / "user" / "HKCU.json";
  // Each is a file another program could have written; every call on it fails with the
  // registry's corruption error and nothing is thrown or written.
  for (std::string_view damaged : {
           "{",
           "[]",
           R"({"keys":5,"values":{}})",
           R"({"keys":{},"values":{"":{"type":1}}})",
           R"({"keys":{},"values":{"":{"type":1,"text":0,"hex":""}}})",
           R"({"keys":{},"values":{"":{"type":1,"text":"a","hex":"00"}}})",
           R"({"keys":{},"values":{"":{"type":4294967296,"hex":"00"}}})",
           R"({"keys":{},"values":{"":{"type":-1,"hex":"00"}}})",
           R"({"keys":{},"values":{"":{"type":1,"hex":"0"}}})",
       }) {
    SCOPED_TRACE(damaged);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
    FileRegistry registry(folders.options());
    // This call would add a key and replace the file if the damage were taken for an empty hive.
    EXPECT_EQ(registry.create_key(RegistryHive::kCurrentUser, "Software").error().code,
              kErrorRegistryCorrupt);
    // An empty path names the root, which exists in every hive that loads, so only the state of
    // the file can make this fail.
    EXPECT_EQ(registry.open_key(RegistryHive::kCurrentUser, "", RegistryAccess::kRead).error().code,
              kErrorRegistryCorrupt);
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, damaged);
  }
}

// Names become JSON text, so writing calls refuse bytes that are not UTF-8: 0xFF never occurs in
// it, and 0xC3 needs a second byte.
TEST(RegistryFile, NamesThatAreNotUnicodeAreRefused) {
  Folders folders;
  FileRegistry registry(folders.options());
  EXPECT_EQ(registry.create_key(RegistryHive::kCurrentUser, "Software\\\xFF").error().code,
            kErrorBadPathname);
  auto key = registry.create_key(RegistryHive::kCurrentUser, "Software");
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->set_value("\xC3", kRegSz, {}).error().code, kErrorInvalidParameter);
  // Reading does not check the name. It matches nothing stored, so the value is simply not found.
  EXPECT_EQ(text_of(registry, RegistryHive::kCurrentUser, "Software", "\xC3"),
            "query: The system cannot find the file specified. (0x80070002)");
}

}  // namespace
}  // namespace dovra::platform
