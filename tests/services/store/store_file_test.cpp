// The store file: exact bytes of the writer, what the reader accepts, and replacing a file so that
// a crash never leaves a file that fails to read.
#include "services/store/store_file.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/file_replace.hpp"
#include "tests/src/fake_platform.hpp"

namespace dovra::store {
namespace {

using app::fakes::TempDir;

TEST(StoreFileFormat, TwelveByteExample) {
  auto bytes = write_pretty({{"a", 1}});
  ASSERT_TRUE(bytes) << bytes.error();
  const std::string expected = {0x7B, 0x0A, 0x20, 0x20, 0x22, 0x61,
                                0x22, 0x3A, 0x20, 0x31, 0x0A, 0x7D};
  EXPECT_EQ(*bytes, expected);
}

TEST(StoreFileFormat, ValuesLaidOutExactly) {
  struct Case {
    const char* what;
    json::Value value;
    std::string expected;  // the whole file of a store holding only "k"
  };
  const std::vector<Case> cases = {
      {"empty containers", json::Value::parse(R"({"o":{},"a":[]})"),
       "{\n  \"k\": {\n    \"a\": [],\n    \"o\": {}\n  }\n}"},
      {"nested keys in byte order, not insertion order",
       json::Value::parse(R"({"b":1,"B":2,"a":{"z":true,"y":null},"é":0,"aa":[1,{"d":1,"c":2}]})"),
       "{\n  \"k\": {\n    \"B\": 2,\n    \"a\": {\n      \"y\": null,\n      \"z\": true\n    },\n"
       "    \"aa\": [\n      1,\n      {\n        \"c\": 2,\n        \"d\": 1\n      }\n    ],\n"
       "    \"b\": 1,\n    \"é\": 0\n  }\n}"},
      {"escapes", "\"\\/\b\f\n\r\t\x01\x1f\x7f",
       "{\n  \"k\": \"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"\n}"},
      {"non-ASCII as UTF-8", "é€😀", "{\n  \"k\": \"é€😀\"\n}"},
      {"numbers", json::Value::array({-7, 18446744073709551615ULL, 1.5, 1.0, 0.1, 1e300}),
       "{\n  \"k\": [\n    -7,\n    18446744073709551615,\n    1.5,\n    1.0,\n    0.1,\n"
       "    1e+300\n  ]\n}"},
      {"literals", json::Value::array({true, false, nullptr}),
       "{\n  \"k\": [\n    true,\n    false,\n    null\n  ]\n}"},
  };
  for (const auto& c : cases) {
    auto bytes = write_pretty({{"k", c.value}});
    ASSERT_TRUE(bytes) << c.what << ": " << bytes.error();
    EXPECT_EQ(*bytes, c.expected) << c.what;
    auto back = read_json(*bytes);
    ASSERT_TRUE(back) << c.what << ": " << back.error();
    // Member order aside, the same value reads back.
    EXPECT_EQ(nlohmann::json(back->at("k")), nlohmann::json(c.value)) << c.what;
  }
}

TEST(StoreFileFormat, EmptyStoreAndTopLevelSeparators) {
  EXPECT_EQ(write_pretty({}).value_or("failed"), "{}");
  Contents three = {{"x", 1}, {"y", "two"}, {"z", json::Value::object()}};
  auto bytes = write_pretty(three);
  ASSERT_TRUE(bytes);
  // The members' order follows the map; the layout around them does not.
  std::string expected = "{";
  bool first = true;
  for (const auto& [key, value] : three) {
    expected += first ? "\n  " : ",\n  ";
    first = false;
    expected += "\"" + key + "\": " + (value.is_object() ? "{}" : value.dump());
  }
  expected += "\n}";
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(read_json(*bytes).value_or(Contents{}), three);
}

TEST(StoreFileFormat, InvalidUtf8FailsToWrite) {
  for (const std::string bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    EXPECT_FALSE(write_pretty({{"k", bad}})) << bad.size();
    EXPECT_FALSE(write_pretty({{bad, 1}})) << bad.size();
  }
  // The index counts from the start of the string, past plain bytes, escapes and characters.
  EXPECT_EQ(write_pretty({{"k", json::Value::array({"ok", "ab\n\xc3\xa9x\xff"})}}).error(),
            "invalid UTF-8 byte at index 6: 0xFF");
}

// Values of every kind, nested, with strings that mix runs of plain bytes, escapes and
// multi-byte characters.
json::Value generated_value(std::mt19937& rng, int depth) {
  static const std::vector<std::string> pieces = {
      "a", "plain text run ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f", "é", "€", "😀"};
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const auto text = [&](std::size_t most) {
    std::string s;
    for (std::size_t n = below(most + 1); n > 0; --n) s += pieces[below(pieces.size())];
    return s;
  };
  switch (below(depth > 0 ? 9 : 7)) {
    case 0:
      return text(12);
    case 1:
      return static_cast<std::int64_t>(std::uint64_t{rng()} << 32 | rng());
    case 2:
      return std::uint64_t{rng()} << 32 | rng();
    case 3:
      return std::ldexp(static_cast<double>(rng()), static_cast<int>(below(120)) - 60);
    case 4:
      return static_cast<double>(below(1000));
    case 5:
      return below(2) == 0;
    case 6:
      return nullptr;
    case 7: {
      json::Value array = json::Value::array();
      for (std::size_t n = below(6); n > 0; --n) array.push_back(generated_value(rng, depth - 1));
      return array;
    }
    default: {
      json::Value object = json::Value::object();
      for (std::size_t n = below(8); n > 0; --n) object[text(3)] = generated_value(rng, depth - 1);
      return object;
    }
  }
}

// A store holding one key lays out its value exactly as the JSON library's own pretty dump of a
// value whose objects keep their keys in byte order.
TEST(StoreFileFormat, SameBytesAsTheLibrarysSortedDump) {
  std::mt19937 rng(20261216);
  std::vector<json::Value> values;
  for (int i = 0; i < 400; ++i) values.push_back(generated_value(rng, 5));
  // Deeper than one indentation append reaches, objects and arrays in turn.
  json::Value deep = "bottom";
  for (int level = 0; level < 45; ++level) {
    deep = level % 2 == 0 ? json::Value{{"z", 1}, {"inner", deep}, {"a", json::Value::array()}}
                          : json::Value::array({deep, level});
  }
  values.push_back(deep);
  for (const auto& value : values) {
    auto bytes = write_pretty({{"k", value}});
    ASSERT_TRUE(bytes) << bytes.error();
    const nlohmann::json sorted = {{"k", nlohmann::json(value)}};
    EXPECT_EQ(*bytes, sorted.dump(2)) << value.dump();
  }
}

// The text kept entry by entry is write_pretty's, byte for byte, through every kind of change
// its owner tells it of: values replaced, keys added (past rehashes) and removed, a removed key
// added again, the contents replaced wholesale, and a write that failed on one entry.
TEST(StoreFilePrettyText, SameBytesAsWritePrettyThroughChanges) {
  std::mt19937 rng(20261217);
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  Contents contents;
  PrettyText text;
  const auto check = [&](const std::string& after) {
    auto expected = write_pretty(contents);
    auto written = text.write(contents);
    ASSERT_EQ(written.has_value(), expected.has_value()) << after;
    if (expected) {
      ASSERT_EQ(*written, *expected) << after;
    } else {
      ASSERT_EQ(written.error(), expected.error()) << after;
    }
  };
  check("nothing");
  for (int step = 0; step < 3000; ++step) {
    // Appended rather than `"k" + ...`, which g++ 12 at -O3 takes for an overlapping copy.
    const std::string key =
        std::string(1, 'k').append(std::to_string(below(step < 1500 ? 60 : 400)));
    const std::size_t kind = below(20);
    std::string what;
    if (kind < 12) {
      auto [slot, added] = contents.try_emplace(key);
      slot->second = generated_value(rng, 3);
      text.changed(key, added);
      what = added ? "adding " : "replacing ";
    } else if (kind < 17) {
      if (contents.erase(key) != 0) text.removed(key);
      what = "removing ";
    } else if (kind == 17) {
      // A copy with one value changed: its entries live elsewhere, perhaps in another order.
      Contents replaced = contents;
      replaced[key] = generated_value(rng, 2);
      contents = std::move(replaced);
      text.forget();
      what = "replacing all at ";
    } else if (kind == 18) {
      auto [slot, added] = contents.insert_or_assign(key, "bad \xff byte");
      text.changed(key, added);
      check("invalid UTF-8 under " + key);
      if (HasFatalFailure()) return;
      contents[key] = "fixed";
      text.changed(key, false);
      what = "fixing ";
    } else if (below(10) == 0) {  // rarely, so that the contents grow large again
      contents.clear();
      text.forget();
      what = "clearing at ";
    }
    // Not every change is written at once: texts go stale several at a time too.
    if (below(3) != 0) check(what + key + " in step " + std::to_string(step));
    if (HasFatalFailure()) return;
  }
}

TEST(StoreFileReader, TopLevelObjectOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {" \n\t{ \"a\" : [ 1 , { } ] }\r\n ", true},
      {"{\"a\":1,\"b\":{\"c\":null}}", true},
      {"[1]", false},
      {"1", false},
      {"\"text\"", false},
      {"null", false},
      {"", false},
      {"{", false},
      {"{} {}", false},
      {"{\"a\":1,}", false},
  };
  for (const auto& c : cases) {
    auto read = read_json(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.text;
    if (!read) {
      EXPECT_FALSE(read.error().empty()) << c.text;
    }
  }
  EXPECT_EQ(read_json("{\"a\":{\"c\":null}}")->at("a"), json::Value::parse("{\"c\":null}"));
}

TEST(StoreFileReplace, WritesCreatesAndReplacesLeavingNoTemporaryFile) {
  TempDir dir;
  const auto file = dir.path() / "s.json";
  ASSERT_TRUE(replace_file(file, "{\n  \"a\": 1\n}"));
  ASSERT_TRUE(replace_file(file, "{}"));
  EXPECT_EQ(read_file(file).value_or("failed"), "{}");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
  // A folder that does not exist: the system's message, and nothing is left behind.
  auto failed = replace_file(dir.path() / "missing" / "s.json", "{}");
  ASSERT_FALSE(failed);
  auto missing = read_file(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing);
#ifdef _WIN32
  // The system's texts differ between Windows and wine: only their presence is checked.
  EXPECT_FALSE(failed.error().empty());
  EXPECT_FALSE(missing.error().message.empty());
#else
  EXPECT_EQ(failed.error(), std::system_category().message(ENOENT));
  EXPECT_EQ(missing.error().message, std::system_category().message(ENOENT));
#endif
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// Only a path where nothing is counts as missing: a file that is there but cannot be read (here a
// folder in its place, which the process's rights cannot open as a file either) is not.
TEST(StoreFileRead, OnlyNoSuchFileIsMissing) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "folder");
  const struct {
    std::filesystem::path path;
    bool missing;
  } cases[] = {
      {dir.path() / "none", true},
      {dir.path() / "no-folder" / "none", true},
      {dir.path() / "folder", false},
  };
  for (const auto& c : cases) {
    auto read = read_file(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().missing, c.missing) << c.path;
    EXPECT_FALSE(read.error().message.empty()) << c.path;
  }
}

#ifndef _WIN32
// A replaced file keeps the permission bits it had; a new one gets those of a new file, and an
// explicit mode wins.
TEST(StoreFileReplace, KeepsTheReplacedFilesMode) {
  TempDir dir;
  const auto file = dir.path() / "s.json";
  ASSERT_TRUE(replace_file(file, "{}"));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const auto mode = [](const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777u;
  };
  EXPECT_EQ(mode(file), 0666u & ~mask);
  for (const unsigned kept : {0600u, 0640u, 0000u}) {
    ASSERT_EQ(::chmod(file.c_str(), kept), 0);
    ASSERT_TRUE(replace_file(file, "{\n  \"a\": 1\n}"));
    EXPECT_EQ(mode(file), kept);
  }
  ASSERT_TRUE(platform::replace_file(file, "{}", {.mode = 0644}));
  EXPECT_EQ(mode(file), 0644u);
}

// A store file that is a symbolic link, directly or through a chain with a relative target, stays
// one: the new contents land in the link's final target and nothing is left in either folder. A
// link whose target is missing gets the target made.
TEST(StoreFileReplace, SymbolicLinkStaysALink) {
  TempDir dir;
  const auto real = dir.path() / "data";
  const auto links = dir.path() / "links";
  std::filesystem::create_directories(real);
  std::filesystem::create_directories(links);
  ASSERT_TRUE(replace_file(real / "s.json", "{}"));
  std::filesystem::create_symlink("../data/s.json", links / "middle.json");
  std::filesystem::create_symlink(links / "middle.json", links / "s.json");

  ASSERT_TRUE(replace_file(links / "s.json", "{\n  \"a\": 1\n}"));
  EXPECT_TRUE(std::filesystem::is_symlink(links / "s.json"));
  EXPECT_TRUE(std::filesystem::is_symlink(links / "middle.json"));
  EXPECT_EQ(read_file(real / "s.json").value_or("failed"), "{\n  \"a\": 1\n}");
  const auto count = [](const std::filesystem::path& folder) {
    return std::distance(std::filesystem::directory_iterator(folder),
                         std::filesystem::directory_iterator());
  };
  EXPECT_EQ(count(real), 1);
  EXPECT_EQ(count(links), 2);

  std::filesystem::create_symlink(real / "new.json", links / "dangling.json");
  ASSERT_TRUE(replace_file(links / "dangling.json", "{}"));
  EXPECT_TRUE(std::filesystem::is_symlink(links / "dangling.json"));
  EXPECT_EQ(read_file(real / "new.json").value_or("failed"), "{}");

  std::filesystem::create_symlink("loop-b", links / "loop-a");
  std::filesystem::create_symlink("loop-a", links / "loop-b");
  auto looped = replace_file(links / "loop-a", "{}");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), std::system_category().message(ELOOP));
}
#endif

// A file that could not be read goes aside under a name that says so and when, never under
// another kept file; a file that is gone is no failure.
TEST(StoreFileKeep, UnreadableFileMovedAsideOnce) {
  TempDir dir;
  const auto file = dir.path() / "s.json";
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + std::chrono::hours{1} +
                  std::chrono::minutes{2} + std::chrono::seconds{3};
  std::ofstream(file) << "not json";
  auto kept = keep_unreadable(file, at);
  ASSERT_TRUE(kept && *kept) << (kept ? "nothing kept" : kept.error());
  EXPECT_EQ(**kept, dir.path() / "s.json.unreadable-20261217T010203Z");
  EXPECT_EQ(read_file(**kept).value_or("failed"), "not json");
  EXPECT_FALSE(std::filesystem::exists(file));

  std::ofstream(file) << "again";
  kept = keep_unreadable(file, at);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, dir.path() / "s.json.unreadable-20261217T010203Z-2");
  EXPECT_EQ(read_file(dir.path() / "s.json.unreadable-20261217T010203Z").value_or(""), "not json");

  kept = keep_unreadable(file, at);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
}

// What a store may hold is what its file can hold: a value 126 levels deep is written and read
// back inside the top object; one level more is refused before it is stored.
TEST(StoreFileFormat, DeepestStorableValueRoundTrips) {
  const auto nested = [](int depth) {
    json::Value value = json::Value::array();
    for (int i = 1; i < depth; ++i) value = json::Value::array({std::move(value)});
    return value;
  };
  const json::Value deepest = {{"k", nested(kMaxValueDepth - 1)}};
  ASSERT_TRUE(check_storable(deepest));
  auto bytes = write_pretty({{"a", deepest}});
  ASSERT_TRUE(bytes) << bytes.error();
  auto read = read_json(*bytes);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->at("a"), deepest);

  auto refused = check_storable(nested(kMaxValueDepth + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the value nests more than 126 levels deep, deeper than a store file can hold");
  EXPECT_TRUE(check_storable(nested(kMaxValueDepth)));
  EXPECT_TRUE(check_storable(json::Value("flat")));
}

#ifndef _WIN32
// A process killed while it saves over and over leaves the old or the new contents, never a
// mixture or a truncated file.
TEST(StoreFileReplace, KilledWhileSavingNeverLeavesABrokenFile) {
  TempDir dir;
  const auto file = dir.path() / "s.json";
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Large enough that a save takes a while, different every time.
      for (int n = 0;; ++n) {
        Contents contents;
        for (int i = 0; i < 3000; ++i) {
          contents.emplace("key" + std::to_string(i), json::Value::array({n, i, "välue"}));
        }
        auto bytes = write_pretty(contents);
        if (!bytes || !replace_file(file, *bytes)) ::_exit(2);
      }
    }
    // Wait until the child has saved at least once, then kill it at some point of a save.
    for (int i = 0; i < 10000 && !std::filesystem::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 7 % 23));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;
    auto bytes = read_file(file);
    ASSERT_TRUE(bytes) << bytes.error().message;
    auto read = read_json(*bytes);
    ASSERT_TRUE(read) << "round " << round << ": " << read.error();
    EXPECT_EQ(read->size(), 3000u);
  }
}
#else
// Saves large contents, different every time, over the file named by DOVRA_STORE_SAVE_LOOP until
// the process is ended: the child of the test below, which starts this program for it.
TEST(StoreFileReplace, SavesUntilEnded) {
  const wchar_t* target = _wgetenv(L"DOVRA_STORE_SAVE_LOOP");
  if (target == nullptr) GTEST_SKIP() << "the saving child of KilledWhileSavingNeverLeaves...";
  const std::filesystem::path file(target);
  for (int n = 0;; ++n) {
    Contents contents;
    for (int i = 0; i < 3000; ++i) {
      contents.emplace("key" + std::to_string(i), json::Value::array({n, i, "välue"}));
    }
    auto bytes = write_pretty(contents);
    if (!bytes || !replace_file(file, *bytes)) std::_Exit(2);
  }
}

// A process ended while it saves over and over leaves the old or the new contents, never a
// mixture or a truncated file.
TEST(StoreFileReplace, KilledWhileSavingNeverLeavesABrokenFile) {
  TempDir dir;
  const auto file = dir.path() / "s.json";
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  ASSERT_FALSE(self.empty());
  ASSERT_TRUE(SetEnvironmentVariableW(L"DOVRA_STORE_SAVE_LOOP", file.c_str()));
  constexpr UINT kEnded = 77;
  for (int round = 0; round < 12; ++round) {
    std::wstring command = L"\"" + self + L"\" --gtest_filter=StoreFileReplace.SavesUntilEnded";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &child));
    CloseHandle(child.hThread);
    // Wait until the child has saved at least once, then end it at some point of a save.
    for (int i = 0; i < 60000 && !std::filesystem::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 7 % 23));
    TerminateProcess(child.hProcess, kEnded);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    ASSERT_EQ(status, kEnded) << "the child stopped on its own";
    auto bytes = read_file(file);
    ASSERT_TRUE(bytes) << bytes.error().message;
    auto read = read_json(*bytes);
    ASSERT_TRUE(read) << "round " << round << ": " << read.error();
    EXPECT_EQ(read->size(), 3000u);
  }
  SetEnvironmentVariableW(L"DOVRA_STORE_SAVE_LOOP", nullptr);
}
#endif

}  // namespace
}  // namespace dovra::store
