// The store service through the page bridge on the headless backend: access, commands, option
// handling, change events, auto-save counted in writes, closing and the exit step.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "services/store/store.hpp"
#ifndef _WIN32
#include "src/lib/setup.hpp"  // the program's setup hook, not in the Windows build yet
#endif
#include "tests/shell/test_app.hpp"
#include "tests/src/fake_platform.hpp"

namespace dovra::store {
namespace {

using app::fakes::FakePlatform;
using app::fakes::ScopedPlatform;
using app::fakes::TempDir;
using shell::testing::outcome;
using std::chrono::milliseconds;

// The list is used two ways: Harness grants these names to the main page, and the access test
// expects each of them refused under the program's own setup. A command left out here is neither
// granted nor checked for refusal.
const std::vector<std::string> kCommands = {"load",    "get_store", "set",    "get",  "has",
                                            "delete",  "clear",     "reset",  "keys", "values",
                                            "entries", "length",    "reload", "save"};

// Debounce timers on a clock that moves only when the test says.
class ManualScheduler {
 public:
  // The returned function and the cancel functions it hands out keep a pointer to this object, so
  // it must outlive whatever holds them. Each entry is shared between the list and its cancel
  // function, so a cancel that comes after the task has run only marks an entry no longer in the
  // list.
  Scheduler scheduler() {
    return [this](milliseconds delay, std::function<void()> task) -> std::function<void()> {
      // The due time is absolute: a delay of 100 ms asked for when the clock stands at 50 falls
      // due at 150.
      auto entry = std::make_shared<Entry>(Entry{now_ + delay, std::move(task), false});
      std::lock_guard lock(mutex_);
      entries_.push_back(entry);
      return [this, entry] {
        std::lock_guard cancel_lock(mutex_);
        // Cancelling only sets the mark. The entry stays in the list until the next advance()
        // sweeps it out.
        entry->cancelled = true;
      };
    };
  }
  // Moves the clock and runs what fell due, in order.
  void advance(milliseconds by) {
    // The clock makes its whole step before a task runs, so a task that schedules another one
    // counts from the end of the step. With advance(100), a task due at 30 that asks for 10 more
    // gets 110, which this call does not reach.
    now_ += by;
    for (;;) {
      std::shared_ptr<Entry> due;
      {
        // The lock covers only the choice of the entry. The task runs after it is released,
        // because a task may schedule or cancel, and both take this same non-recursive mutex.
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [](const auto& e) { return e->cancelled; });
        // Of several entries with the same due time, min_element gives the first, and new entries
        // are appended, so equal times run in the order they were scheduled.
        auto it = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a->at < b->at; });
        // An entry due exactly now does run: one due at 150 stays while the clock shows 149 and
        // goes at 150.
        if (it == entries_.end() || (*it)->at > now_) return;
        due = *it;
        // The entry leaves the list before its task runs, so it runs once and no longer counts in
        // waiting(), even when asked from inside the task.
        entries_.erase(it);
      }
      due->task();
    }
  }
  // Cancelled entries can still be in the list until the next advance(), so they are left out of
  // the count here.
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return std::count_if(entries_.begin(), entries_.end(),
                         [](const auto& e) { return !e->cancelled; });
  }

 private:
  // `at` is a point on the manual clock, not a delay. `cancelled` is changed through the shared
  // pointer held by the cancel function, under mutex_.
  struct Entry {
    milliseconds at;
    std::function<void()> task;
    bool cancelled;
  };
  std::mutex mutex_;
  milliseconds now_{0};
  std::vector<std::shared_ptr<Entry>> entries_;
};

// An application whose placeholder page in main may call every store command, with the store
// service registered (its options changed by `adjust`) and its file writes counted.
struct Harness {
  // The order of the members matters, as they are destroyed from last to first: app goes first,
  // while the clock, the write counter and the folder that its service's callbacks use still
  // exist. `installed` likewise goes before the `os` it refers to.
  TempDir roaming;
  FakePlatform os;
  ScopedPlatform installed{os};
  ManualScheduler clock;
  // Atomic because with the real runtime timer a write may be counted on another thread while the
  // test reads the number.
  std::atomic<int> writes{0};
  shell::testing::TestApp app;

  // With manual_clock false the schedule option keeps its own default, which is the real timer.
  // `adjust` runs last, so it can replace anything set here, including the counting writer and the
  // clock.
  explicit Harness(bool manual_clock = true,
                   const std::function<void(StoreOptions&)>& adjust = nullptr) {
    os.roaming = roaming.path();
    app = shell::testing::make_app([](shell::AppContext& context) {
      shell::testing::grant_to_main(context, "store", kCommands);
    });
    StoreOptions options;
    // The callback holds `this`. That pointer stays good because the mutex in the clock and the
    // atomic counter make a Harness impossible to copy or move.
    options.write_file = [this](const std::filesystem::path& path, std::string_view bytes) {
      auto done = replace_file(path, bytes);
      // The count goes up after replace_file returns and whatever its result, so a failed write
      // counts too, and the new contents can be seen in the file slightly before the count
      // changes.
      ++writes;
      return done;
    };
    if (manual_clock) options.schedule = clock.scheduler();
    if (adjust) adjust(options);
    auto registered = app->register_service(std::make_unique<StoreService>(std::move(options)));
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
    // used in a constructor. The error is only read on the failure path, when there is one.
    EXPECT_TRUE(registered) << registered.error();
  }

  // Harness does not create this folder. A test that puts a file in it before the store has saved
  // must call create_directories first.
  std::filesystem::path folder() const { return roaming.path() / "com.dovra.desktop"; }

  // Gives the outcome as text, "ok: " with the JSON result or "error: " with the message, and
  // checks nothing itself. Use it where a failure is the expected answer, and ok() where it is
  // not.
  std::string call(const std::string& command, json::Value args = json::Value::object()) {
    return shell::testing::call_command(app, "store", command, std::move(args));
  }
  // A store command that must succeed; its result.
  json::Value ok(const std::string& command, json::Value args = json::Value::object()) {
    return shell::testing::ok_command(app, "store", command, args);
  }
  // Returns 0 when the result is not a number, so a test can go on and fail at its own checks.
  // Null options are left out of the arguments altogether, which gives the store its default
  // auto-save.
  std::uint32_t load(const std::string& path, json::Value options = nullptr) {
    json::Value args = {{"path", path}};
    if (!options.is_null()) args["options"] = std::move(options);
    auto rid = ok("load", args);
    return rid.is_number() ? rid.get<std::uint32_t>() : 0;
  }
  // The page in main listens to the change events, as a page does through the bridge.
  void listen_to_changes() {
    shell::testing::ok_command(app, "event", "listen",
                               {{"event", std::string(kChangeEvent)}, {"handler", 1}});
  }
  // The payloads of the change events delivered to main since the last look.
  std::vector<json::Value> changes() {
    // Events are queued in the backend, so it is pumped before looking at the page. Without a page
    // the result is empty and seen_ does not move.
    app.backend->pump();
    auto page = app.backend->page("main");
    std::vector<json::Value> out;
    if (!page) return out;
    // The index runs over all delivered messages, not just change events, so messages of other
    // kinds are passed once and not looked at again. Calling changes() and dropping the result
    // therefore discards what came before.
    for (std::size_t i = seen_; i < page->delivered.size(); ++i) {
      const auto& message = page->delivered[i];
      if (message.value("event", "") == kChangeEvent) out.push_back(message["payload"]);
    }
    seen_ = page->delivered.size();
    return out;
  }

 private:
  std::size_t seen_ = 0;
};

// A file that is missing or cannot be opened gives an empty string, the same as an empty file, so
// a test that cares about the difference must ask whether the file exists. Binary mode keeps the
// line ends as they were written.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the expected event payload, adding the fields in the order the page receives them. A
// removed key is a null value with exists false, while a key set to null has the same null with
// exists true.
json::Value change(const std::string& path, json::Value rid, const std::string& key,
                   json::Value value, bool exists) {
  json::Value payload = json::Value::object();
  payload["path"] = path;
  payload["resourceId"] = std::move(rid);
  payload["key"] = key;
  payload["value"] = std::move(value);
  payload["exists"] = exists;
  return payload;
}

// ---- access ----

#ifndef _WIN32
TEST(StoreAccess, RealPermissionSetAdmitsNoStoreCommand) {
  // Built without Harness, which would grant the very commands that must be refused here.
  TempDir roaming;
  FakePlatform os;
  os.roaming = roaming.path();
  ScopedPlatform installed{os};
  auto app = shell::testing::make_app();
  ASSERT_TRUE(app::setup_app(*app));
  // The service has to be registered, or the refusals below would say nothing about the
  // permissions.
  ASSERT_NE(app->find_service("store"), nullptr);
  app.backend->load("main", std::string(shell::testing::kPlaceholderUrl));
  for (const auto& webview : {"main"}) {
    for (const auto& command : kCommands) {
      const std::string name = "plugin:store|" + command;
      // The arguments hold a path, an id and a key together, so the same set can be sent to each
      // command. The text must be the refusal by the access list, not a complaint about arguments.
      EXPECT_EQ(outcome(app.call(webview, name, {{"path", "s.json"}, {"rid", 1}, {"key", "k"}})),
                fmt::format("error: Command {} not allowed by ACL", name));
    }
  }
  app->cleanup_before_exit();
  // Open stores are saved at exit, so a folder still empty after the cleanup shows that none of
  // the calls opened a store or wrote a file.
  EXPECT_TRUE(std::filesystem::is_empty(roaming.path()));
}
#endif

// ---- commands ----

TEST(StoreCommands, EveryCommandOnOneStore) {
  Harness h;
  EXPECT_EQ(h.call("get_store", {{"path", "s.json"}}), "ok: null");
  // Auto-save is off so that the write count at the end comes from the "save" step alone.
  const auto rid = h.load("s.json", {{"autoSave", false}});
  ASSERT_NE(rid, 0u);
  EXPECT_EQ(h.ok("get_store", {{"path", "s.json"}}), rid);

  struct Step {
    std::string command;
    json::Value args;  // "rid" is added
    json::Value result;
  };
  // The steps share one store and depend on their order. "get" answers a pair of value and
  // presence, which tells a stored null, [null, true], from a missing key, [null, false]. "n" is
  // deleted before the save, so after "clear" the "reload" brings back only "a". There are no
  // defaults, so "reset" leaves nothing.
  const std::vector<Step> steps = {
      {"get", {{"key", "a"}}, json::Value::array({nullptr, false})},
      {"has", {{"key", "a"}}, false},
      {"set", {{"key", "a"}, {"value", {{"x", 1}}}}, nullptr},
      {"set", {{"key", "n"}, {"value", nullptr}}, nullptr},
      {"get", {{"key", "a"}}, json::Value::array({{{"x", 1}}, true})},
      {"get", {{"key", "n"}}, json::Value::array({nullptr, true})},
      {"has", {{"key", "n"}}, true},
      {"length", json::Value::object(), 2},
      {"delete", {{"key", "n"}}, true},
      {"delete", {{"key", "n"}}, false},
      {"keys", json::Value::object(), json::Value::array({"a"})},
      {"values", json::Value::object(), json::Value::array({{{"x", 1}}})},
      {"entries", json::Value::object(),
       json::Value::array({json::Value::array({"a", {{"x", 1}}})})},
      {"save", json::Value::object(), nullptr},
      {"clear", json::Value::object(), nullptr},
      {"length", json::Value::object(), 0},
      {"reload", json::Value::object(), nullptr},
      {"keys", json::Value::object(), json::Value::array({"a"})},
      {"reset", json::Value::object(), nullptr},
      {"keys", json::Value::object(), json::Value::array()},
  };
  for (const auto& step : steps) {
    json::Value args = step.args;
    args["rid"] = rid;
    EXPECT_EQ(h.ok(step.command, args), step.result) << step.command << " " << step.args.dump();
  }
  EXPECT_EQ(h.writes, 1);
  // The file still holds "a" although the store was reset after the save, because nothing has
  // written since.
  EXPECT_EQ(file_text(h.folder() / "s.json"), "{\n  \"a\": {\n    \"x\": 1\n  }\n}");
}

TEST(StoreCommands, FailureTexts) {
  Harness h;
  const auto rid = h.load("s.json");
  // A wrong field adds its name after this prefix, as in "autoSave: invalid type". When the
  // options as a whole have the wrong type, the type message follows directly.
  const std::string prefix = "error: invalid args `options` for command `load`: ";
  struct Case {
    std::string command;
    json::Value args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"load",
       {{"path", "t.json"}, {"options", {{"serializeFnName", "x"}}}},
       "error: Serialize Function \"x\" not found"},
      {"load",
       {{"path", "t.json"}, {"options", {{"deserializeFnName", "y"}}}},
       "error: Deserialize Function \"y\" not found"},
      // The writer is looked up before the reader.
      {"load",
       {{"path", "t.json"}, {"options", {{"deserializeFnName", "y"}, {"serializeFnName", "x"}}}},
       "error: Serialize Function \"x\" not found"},
      {"load",
       {{"path", "t.json"}, {"options", {{"autoSave", "soon"}}}},
       prefix + "autoSave: invalid type: string, expected a number of milliseconds or a boolean"},
      {"load",
       {{"path", "t.json"}, {"options", {{"autoSave", -1}}}},
       prefix + "autoSave: invalid type: number, expected a number of milliseconds or a boolean"},
      {"load",
       {{"path", "t.json"}, {"options", {{"defaults", json::Value::array()}}}},
       prefix + "defaults: invalid type: array, expected a map"},
      {"load",
       {{"path", "t.json"}, {"options", {{"createNew", 1}}}},
       prefix + "createNew: invalid type: number, expected a boolean"},
      {"load",
       {{"path", "t.json"}, {"options", "x"}},
       prefix + "invalid type: string, expected an object"},
      {"load", json::Value::object(),
       "error: invalid args `path` for command `load`: missing required key"},
      {"get", {{"rid", rid}}, "error: invalid args `key` for command `get`: missing required key"},
      {"set",
       {{"rid", rid}, {"key", "k"}},
       "error: invalid args `value` for command `set`: missing required key"},
      {"get",
       {{"rid", 4000000000u}, {"key", "k"}},
       "error: The resource id 4000000000 is invalid."},
      {"save",
       {{"path", "/"}},
       "error: invalid args `rid` for command `save`: missing required key"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.call(c.command, c.args), c.expected) << c.args.dump();
  // None of the failed loads opened a store.
  EXPECT_EQ(h.call("get_store", {{"path", "t.json"}}), "ok: null");

  // An id of another kind of resource is refused like an unknown one.
  struct Other : shell::Resource {};
  const auto other = h.app->resources().add(std::make_shared<Other>());
  EXPECT_EQ(h.call("keys", {{"rid", other}}),
            fmt::format("error: The resource id {} is invalid.", other));
}

TEST(StoreCommands, PathsAgainstTheDataFolder) {
  Harness h;
  // "sub" must exist, because on POSIX systems a path with "sub/.." is only resolved through a
  // folder that is there.
  std::filesystem::create_directories(h.folder() / "sub");
  // Relative paths are appended unchanged, ".." included; absolute ones are used as they are.
  const auto absolute = (h.roaming.path() / "elsewhere" / "abs.json").string();
  // A delay of 0 writes inside each "set", so the files can be compared without moving the clock.
  const auto relative_rid = h.load("sub/../rel.json", {{"autoSave", 0}});
  const auto absolute_rid = h.load(absolute, {{"autoSave", 0}});
  h.listen_to_changes();
  h.ok("set", {{"rid", relative_rid}, {"key", "k"}, {"value", 1}});
  h.ok("set", {{"rid", absolute_rid}, {"key", "k"}, {"value", 2}});
  // The event carries the joined path with its ".." still in it, while the bytes end up in
  // rel.json directly in the data folder.
  const auto relative_path = (h.folder() / "sub/../rel.json").string();
  EXPECT_EQ(h.changes(),
            (std::vector<json::Value>{change(relative_path, relative_rid, "k", 1, true),
                                      change(absolute, absolute_rid, "k", 2, true)}));
  EXPECT_EQ(file_text(h.folder() / "rel.json"), "{\n  \"k\": 1\n}");
  EXPECT_EQ(file_text(absolute), "{\n  \"k\": 2\n}");
  // Another text for the same file is another store.
  EXPECT_NE(h.load("rel.json"), relative_rid);

  // Opening such a path succeeds and gives an id. It is the save that refuses it.
  EXPECT_EQ(h.call("save", {{"rid", h.load("/")}}), "error: invalid store path");
  // A regular file stands where the store's parent folder would have to be. Again the load
  // succeeds and the save reports the system's error.
  std::ofstream(h.folder() / "blocker") << "x";
  const auto blocked = h.load("blocker/s.json");
  EXPECT_EQ(h.call("save", {{"rid", blocked}}),
            "error: " + std::make_error_code(std::errc::not_a_directory).message());

  // Without the data folder a relative path cannot be resolved, not even to look for an open
  // store. The absolute path needs no folder, so its store is still found.
  h.os.roaming.reset();
  EXPECT_EQ(h.call("load", {{"path", "x.json"}}), "error: unknown path");
  EXPECT_EQ(h.call("get_store", {{"path", "x.json"}}), "error: unknown path");
  EXPECT_EQ(h.ok("get_store", {{"path", absolute}}), absolute_rid);
}

// ---- opening ----

TEST(StoreLoad, FileDefaultsCreateNewAndOverride) {
  Harness h;
  std::filesystem::create_directories(h.folder());
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // store reads it.
  std::ofstream(h.folder() / "s.json") << R"({"a": 1, "b": 2})";
  const json::Value defaults = {{"b", 0}, {"c", 3}};
  struct Case {
    const char* what;
    json::Value options;
    json::Value contents;  // as entries sorted by key
  };
  // The file has a=1, b=2 and the defaults b=0, c=3. Merged, b is 2 from the file and c is 3 from
  // the defaults. With overrideDefaults c is gone, and with createNew only the defaults remain.
  const std::vector<Case> cases = {
      {"merged over the defaults",
       {{"defaults", defaults}},
       json::Value::parse(R"([["a",1],["b",2],["c",3]])")},
      {"replacing the defaults",
       {{"defaults", defaults}, {"overrideDefaults", true}},
       json::Value::parse(R"([["a",1],["b",2]])")},
      {"file not read",
       {{"defaults", defaults}, {"createNew", true}},
       json::Value::parse(R"([["b",0],["c",3]])")},
  };
  for (const auto& c : cases) {
    const auto rid = h.load("s.json", c.options);
    auto entries = h.ok("entries", {{"rid", rid}});
    // The test does not rely on the order of the entries. Each entry is a [key, value] array, so
    // sorting orders them by key.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, c.contents) << c.what;
    // Start the next case from a fresh store.
    h.ok("save", {{"rid", rid}});
    // The save has just written this case's contents over the file, so the original text is put
    // back after it. Closing the store then makes the next load read the file again instead of
    // answering the open store.
    std::ofstream(h.folder() / "s.json", std::ios::trunc) << R"({"a": 1, "b": 2})";
    EXPECT_EQ(outcome(h.app.call("main", "plugin:resources|close", {{"rid", rid}})), "ok: null");
  }

  // A second load answers the open store and ignores its options; createNew replaces it.
  const auto first = h.load("s.json", {{"autoSave", false}});
  EXPECT_EQ(h.load("s.json", {{"defaults", {{"z", 1}}}, {"serializeFnName", nullptr}}), first);
  EXPECT_EQ(h.ok("has", {{"rid", first}, {"key", "z"}}), false);
  // The replaced store's id stops working and the path now leads to the new one. The new store is
  // empty because the file is not read and no defaults are given.
  const auto second = h.load("s.json", {{"createNew", true}});
  EXPECT_NE(second, first);
  EXPECT_EQ(h.ok("length", {{"rid", second}}), 0);
  EXPECT_EQ(h.call("length", {{"rid", first}}),
            fmt::format("error: The resource id {} is invalid.", first));
  EXPECT_EQ(h.ok("get_store", {{"path", "s.json"}}), second);
  // One write for the "save" of each of the three cases. Closing the stores, the second load and
  // the replacement wrote nothing.
  EXPECT_EQ(h.writes, 3);
}

TEST(StoreLoad, UnreadableFileOpensWithDefaultsAndReloadReports) {
  Harness h;
  std::filesystem::create_directories(h.folder());
  // Valid JSON, but not an object, so it cannot be a store. The load hides this behind the
  // defaults, and only "reload" tells the page about it.
  std::ofstream(h.folder() / "s.json") << "[1, 2]";
  const auto rid = h.load("s.json", {{"defaults", {{"d", 1}}}, {"autoSave", false}});
  EXPECT_EQ(h.ok("keys", {{"rid", rid}}), json::Value::array({"d"}));
  EXPECT_EQ(h.call("reload", {{"rid", rid}}),
            "error: Failed to deserialize store. invalid type: array, expected a JSON object");
  std::ofstream(h.folder() / "s.json", std::ios::trunc) << "{\"a\": ";
  // Only the start is compared, since the rest is the parser's own wording.
  EXPECT_TRUE(h.call("reload", {{"rid", rid}}).starts_with("error: Failed to deserialize store. "));
  // A missing file is an error for "reload", though "load" opens a store without one.
  std::filesystem::remove(h.folder() / "s.json");
#ifdef _WIN32
  // The system's text, which differs between Windows and wine.
  EXPECT_TRUE(h.call("reload", {{"rid", rid}}).starts_with("error: "));
#else
  EXPECT_EQ(h.call("reload", {{"rid", rid}}),
            "error: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
#endif
  // Three reloads have failed by now and the contents are still those from before them.
  EXPECT_EQ(h.ok("keys", {{"rid", rid}}), json::Value::array({"d"}));

  // A good file: merged over the contents, or replacing them; no event either way.
  h.listen_to_changes();
  std::ofstream(h.folder() / "s.json") << R"({"f": true})";
  h.ok("reload", {{"rid", rid}});
  // Two keys: "d" was in the store and "f" came from the file. With ignoreDefaults the next reload
  // drops "d" and leaves "f" alone.
  EXPECT_EQ(h.ok("length", {{"rid", rid}}), 2);
  h.ok("reload", {{"rid", rid}, {"ignoreDefaults", true}});
  EXPECT_EQ(h.ok("entries", {{"rid", rid}}), json::Value::parse(R"([["f",true]])"));
  EXPECT_TRUE(h.changes().empty());
  EXPECT_EQ(h.writes, 0);
}

// A file the store could not read is kept aside by the first save, and only by that one; a set
// too deep for the file is refused and stores nothing.
TEST(StoreLoad, UnreadableFileKeptAsideByTheFirstSave) {
  Harness h;
  std::filesystem::create_directories(h.folder());
  std::ofstream(h.folder() / "s.json") << "{\"lost\": ";
  const auto rid = h.load("s.json", {{"autoSave", false}});
  json::Value deep = json::Value::array();
  // The value starts as one array and each round wraps it in another, so it ends one level deeper
  // than kMaxValueDepth: 127 levels for the limit of 126 named in the message.
  for (int i = 1; i <= kMaxValueDepth; ++i) deep = json::Value::array({std::move(deep)});
  EXPECT_EQ(h.call("set", {{"rid", rid}, {"key", "k"}, {"value", deep}}),
            "error: the value nests more than 126 levels deep, deeper than a store file can hold");
  h.ok("set", {{"rid", rid}, {"key", "k"}, {"value", 1}});
  h.ok("save", {{"rid", rid}});
  h.ok("save", {{"rid", rid}});

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(h.folder())) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  // Two saves but only one file kept aside. A second copy would make three names here.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "s.json");
  EXPECT_TRUE(names[1].starts_with("s.json.unreadable-")) << names[1];
  EXPECT_EQ(file_text(h.folder() / names[1]), "{\"lost\": ");
  EXPECT_EQ(file_text(h.folder() / "s.json"), "{\n  \"k\": 1\n}");
  // Two saves, two writes: moving the old file aside does not go through write_file and is not
  // counted.
  EXPECT_EQ(h.writes, 2);
}

// A store file that is there but cannot be opened (here a folder in its place: the tests run as
// root, whom a mode of 000 does not stop) opens the store with its defaults, and the first save
// keeps it aside rather than writing over it; a reload that cannot read it asks for that again.
TEST(StoreLoad, FileThatCannotBeOpenedIsKeptAside) {
  Harness h;
  const auto in_place = h.folder() / "s.json";
  std::filesystem::create_directories(in_place);
  // A marker inside the folder, to show below that the folder was moved with its contents and not
  // emptied or replaced.
  std::ofstream(in_place / "inside") << "kept";
  const auto rid = h.load("s.json", {{"defaults", {{"d", 1}}}, {"autoSave", false}});
  EXPECT_EQ(h.ok("keys", {{"rid", rid}}), json::Value::array({"d"}));
  h.ok("save", {{"rid", rid}});

  // Lists the folder anew on each call, so it can be used again after the second save.
  const auto kept_aside = [&] {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(h.folder())) {
      if (entry.path().filename().string().starts_with("s.json.unreadable-")) {
        out.push_back(entry.path());
      }
    }
    return out;
  };
  auto kept = kept_aside();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(file_text(kept[0] / "inside"), "kept");
  EXPECT_EQ(file_text(in_place), "{\n  \"d\": 1\n}");

  // The file turns unreadable while the store is open: a reload fails, and the next save keeps
  // it aside as well.
  std::filesystem::remove(in_place);
  std::filesystem::create_directories(in_place);
  // The failed reload leaves the contents alone but marks the file as one to keep. The next save
  // then moves the new folder aside, under a name other than the first one, and writes the
  // unchanged defaults in its place.
  EXPECT_TRUE(h.call("reload", {{"rid", rid}}).starts_with("error: "));
  h.ok("save", {{"rid", rid}});
  EXPECT_EQ(kept_aside().size(), 2u);
  EXPECT_EQ(file_text(in_place), "{\n  \"d\": 1\n}");
}

#ifndef _WIN32
// A save keeps the permission bits the file had.
TEST(StoreSave, KeepsTheFilesMode) {
  Harness h;
  std::filesystem::create_directories(h.folder());
  std::ofstream(h.folder() / "s.json") << R"({"a": 1})";
  // Read and write for the owner only. A newly made file usually gets wider permissions, so these
  // bits show that they were carried over when the file was replaced.
  std::filesystem::permissions(h.folder() / "s.json", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
  const auto rid = h.load("s.json", {{"autoSave", false}});
  h.ok("set", {{"rid", rid}, {"key", "b"}, {"value", 2}});
  h.ok("save", {{"rid", rid}});
  EXPECT_EQ(std::filesystem::status(h.folder() / "s.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(h.ok("length", {{"rid", rid}}), 2);
}
#endif

// ---- saving ----

// Every save writes the contents as they stand after each kind of change, never an entry as it
// was before one.
TEST(StoreSave, FileFollowsEveryKindOfChange) {
  Harness h;
  const auto rid = h.load("s.json", {{"defaults", {{"d", 1}}}, {"autoSave", false}});
  const auto file = h.folder() / "s.json";
  struct Step {
    std::string command;
    json::Value args;     // "rid" is added
    std::string before;   // written into the file before the command, when not empty
    // nlohmann::json keeps its keys sorted, so the comparison does not depend on the order in
    // which the store writes them. In the table below, {1} stands for the array [1].
    nlohmann::json file;  // what the save after the command leaves
  };
  // Each step starts from what the one before left. For instance, the first "reload" finds d=2 in
  // the store and d=3 with f=[1] in the file. The file wins for "d" and adds "f", so the save
  // leaves both.
  const std::vector<Step> steps = {
      {"save", json::Value::object(), "", {{"d", 1}}},
      {"set", {{"key", "a"}, {"value", 1}}, "", {{"a", 1}, {"d", 1}}},
      {"set", {{"key", "a"}, {"value", {{"x", {2}}}}}, "", {{"a", {{"x", {2}}}}, {"d", 1}}},
      {"set", {{"key", "d"}, {"value", nullptr}}, "", {{"a", {{"x", {2}}}}, {"d", nullptr}}},
      {"delete", {{"key", "a"}}, "", {{"d", nullptr}}},
      {"set", {{"key", "a"}, {"value", "again"}}, "", {{"a", "again"}, {"d", nullptr}}},
      {"clear", json::Value::object(), "", nlohmann::json::object()},
      {"set", {{"key", "b"}, {"value", true}}, "", {{"b", true}}},
      {"reset", json::Value::object(), "", {{"d", 1}}},
      {"set", {{"key", "d"}, {"value", 2}}, "", {{"d", 2}}},
      {"reload", json::Value::object(), R"({"d": 3, "f": [1]})", {{"d", 3}, {"f", {1}}}},
      {"set", {{"key", "d"}, {"value", 4}}, "", {{"d", 4}, {"f", {1}}}},
      {"reload", {{"ignoreDefaults", true}}, R"({"g": {}})", {{"g", nlohmann::json::object()}}},
  };
  for (const auto& step : steps) {
    // Changes the file behind the store's back, closed before the command runs. Only the "reload"
    // steps use this.
    if (!step.before.empty()) std::ofstream(file) << step.before;
    json::Value args = step.args;
    args["rid"] = rid;
    h.ok(step.command, args);
    h.ok("save", {{"rid", rid}});
    // With exceptions turned off, a file that is not valid JSON parses to a discarded value. That
    // fails this comparison with the step named, instead of ending the test with a throw.
    EXPECT_EQ(nlohmann::json::parse(file_text(file), nullptr, false), step.file)
        << step.command << " " << step.args.dump();
  }
}

// A default writer other than the built-in one makes the bytes of every save itself.
TEST(StoreSave, OtherDefaultWriterMakesEverySave) {
  Harness h(true, [](StoreOptions& options) {
    options.default_writer =
        [](const Contents& contents) -> std::expected<std::string, std::string> {
      // The sorted object puts "a" before "b" although the test sets "b" first, and dump() without
      // an indent gives one compact line. Both differ from the built-in writer's output, so the
      // bytes show which writer made them.
      nlohmann::json sorted = nlohmann::json::object();
      for (const auto& [key, value] : contents) sorted[key] = nlohmann::json(value);
      return sorted.dump();
    };
  });
  const auto rid = h.load("s.json", {{"autoSave", false}});
  // The second round changes "b" from 1 to 2, which shows that the writer is called again and its
  // earlier bytes are not reused.
  for (int value : {1, 2}) {
    h.ok("set", {{"rid", rid}, {"key", "b"}, {"value", value}});
    h.ok("set", {{"rid", rid}, {"key", "a"}, {"value", nullptr}});
    h.ok("save", {{"rid", rid}});
    EXPECT_EQ(file_text(h.folder() / "s.json"), fmt::format(R"({{"a":null,"b":{}}})", value));
  }
}

// ---- change events ----

TEST(StoreEvents, SetDeleteClear) {
  Harness h;
  const auto rid = h.load("s.json", {{"autoSave", false}});
  // Events name the full path, not the text that was given to "load".
  const auto path = (h.folder() / "s.json").string();
  h.listen_to_changes();
  h.ok("set", {{"rid", rid}, {"key", "a"}, {"value", 1}});
  h.ok("set", {{"rid", rid}, {"key", "b"}, {"value", nullptr}});
  h.ok("delete", {{"rid", rid}, {"key", "a"}});
  // The second delete finds no key and sends no event, so the four calls give three events.
  h.ok("delete", {{"rid", rid}, {"key", "a"}});
  EXPECT_EQ(h.changes(), (std::vector<json::Value>{change(path, rid, "a", 1, true),
                                                   change(path, rid, "b", nullptr, true),
                                                   change(path, rid, "a", nullptr, false)}));
  // The fields in their order, as the page receives them.
  h.ok("set", {{"rid", rid}, {"key", "a"}, {"value", 2}});
  // The path goes through a JSON dump so that characters such as backslashes are escaped as they
  // are in the event.
  EXPECT_EQ(h.changes().at(0).dump(),
            fmt::format(R"({{"path":{},"resourceId":{},"key":"a","value":2,"exists":true}})",
                        json::Value(path).dump(), rid));

  h.ok("clear", {{"rid", rid}});
  auto cleared = h.changes();
  std::sort(cleared.begin(), cleared.end());
  EXPECT_EQ(cleared, (std::vector<json::Value>{change(path, rid, "a", nullptr, false),
                                               change(path, rid, "b", nullptr, false)}));
}

TEST(StoreEvents, ResetWithAndWithoutDefaults) {
  Harness h;
  const auto path = (h.folder() / "d.json").string();
  const auto rid =
      h.load("d.json", {{"defaults", {{"a", 1}, {"b", 2}, {"c", 3}}}, {"autoSave", false}});
  // After these edits the store holds a=1, b=5 and x=9. The reset puts "b" back to 2, removes "x"
  // and adds "c" again. "a" already has its default, so there is no event for it.
  h.ok("set", {{"rid", rid}, {"key", "b"}, {"value", 5}});
  h.ok("set", {{"rid", rid}, {"key", "x"}, {"value", 9}});
  h.ok("delete", {{"rid", rid}, {"key", "c"}});
  // The page starts to listen only after the edits, so just the events of the reset are collected.
  h.listen_to_changes();
  h.ok("reset", {{"rid", rid}});
  auto events = h.changes();
  ASSERT_EQ(events.size(), 3u);
  // Changed and extra keys first (in the contents' order), then the defaults that were missing.
  std::sort(events.begin(), events.begin() + 2);
  EXPECT_EQ(events, (std::vector<json::Value>{change(path, rid, "b", 2, true),
                                              change(path, rid, "x", nullptr, false),
                                              change(path, rid, "c", 3, true)}));
  auto entries = h.ok("entries", {{"rid", rid}});
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, json::Value::parse(R"([["a",1],["b",2],["c",3]])"));
  // Nothing differs from the defaults any more, so a second reset is silent.
  h.ok("reset", {{"rid", rid}});
  EXPECT_TRUE(h.changes().empty());

  const auto plain = h.load("p.json", {{"autoSave", false}});
  const auto plain_path = (h.folder() / "p.json").string();
  h.ok("set", {{"rid", plain}, {"key", "k"}, {"value", 1}});
  h.ok("set", {{"rid", plain}, {"key", "l"}, {"value", 2}});
  // Discards the events of the two sets above.
  h.changes();
  h.ok("reset", {{"rid", plain}});
  events = h.changes();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<json::Value>{change(plain_path, plain, "k", nullptr, false),
                                              change(plain_path, plain, "l", nullptr, false)}));
  EXPECT_EQ(h.ok("length", {{"rid", plain}}), 0);
}

// ---- auto-save ----

TEST(StoreAutoSave, BurstWrittenOnceOneDelayAfterItsLastChange) {
  Harness h;
  // No options, so the default delay applies. The first change at 0 would fall due at 100, but the
  // one at 50 moves that to 150. The clock stops at 149 without a write and reaches 150 with the
  // next millisecond.
  const auto rid = h.load("s.json");
  h.ok("set", {{"rid", rid}, {"key", "a"}, {"value", 1}});
  h.clock.advance(milliseconds(50));
  h.ok("set", {{"rid", rid}, {"key", "a"}, {"value", 2}});
  h.clock.advance(milliseconds(99));
  EXPECT_EQ(h.writes, 0);
  h.clock.advance(milliseconds(1));
  EXPECT_EQ(h.writes, 1);
  EXPECT_EQ(file_text(h.folder() / "s.json"), "{\n  \"a\": 2\n}");
  h.clock.advance(milliseconds(1000));
  EXPECT_EQ(h.writes, 1);
  // The write leaves no timer behind, so an idle store does not keep saving.
  EXPECT_EQ(h.clock.waiting(), 0u);
}

TEST(StoreAutoSave, SaveWhileWaitingWritesOnce) {
  Harness h;
  const auto rid = h.load("s.json", {{"autoSave", 30}});
  h.ok("set", {{"rid", rid}, {"key", "a"}, {"value", 1}});
  EXPECT_EQ(h.clock.waiting(), 1u);
  // An explicit save also cancels the waiting timer, or the same contents would be written again
  // 30 ms after the change.
  h.ok("save", {{"rid", rid}});
  EXPECT_EQ(h.writes, 1);
  EXPECT_EQ(h.clock.waiting(), 0u);
  h.clock.advance(milliseconds(1000));
  EXPECT_EQ(h.writes, 1);
}

TEST(StoreAutoSave, ZeroSavesInsideTheCallFalseNever) {
  struct Case {
    json::Value auto_save;
    int writes_after_changes;
  };
  // Four calls but three changes, as deleting a missing key changes nothing. A delay of 0 gives
  // three writes, false gives none, and true waits for the default delay and gives one.
  for (const auto& c : {Case{0, 3}, Case{false, 0}, Case{true, 1}}) {
    Harness h;
    const auto rid = h.load("s.json", {{"autoSave", c.auto_save}});
    h.ok("set", {{"rid", rid}, {"key", "a"}, {"value", 1}});
    h.ok("delete", {{"rid", rid}, {"key", "missing"}});
    h.ok("set", {{"rid", rid}, {"key", "b"}, {"value", 1}});
    h.ok("clear", {{"rid", rid}});
    // A JSON false does not equal the number 0, so only the first case comes in here.
    if (c.auto_save == 0) {
      EXPECT_EQ(h.writes, 3);  // each change wrote inside its call
    }
    h.clock.advance(milliseconds(100));
    EXPECT_EQ(h.writes, c.writes_after_changes) << c.auto_save;
    // An explicit save writes even when nothing has changed since the last write, hence one more
    // in each case.
    h.ok("save", {{"rid", rid}});
    EXPECT_EQ(h.writes, c.writes_after_changes + 1) << c.auto_save;
  }
}

// The debounce on the real async runtime: the last value of the burst reaches the file without a
// "save" call. (How many writes a burst costs is counted on the manual clock above.)
TEST(StoreAutoSave, RuntimeTimerSavesTheBurst) {
  Harness h(/*manual_clock=*/false);
  const auto rid = h.load("s.json", {{"autoSave", 20}});
  for (int i = 0; i < 3; ++i) h.ok("set", {{"rid", rid}, {"key", "a"}, {"value", i}});
  const std::string expected = "{\n  \"a\": 2\n}";
  // The file shows the new contents at the rename, before the write call returns and is counted.
  for (int i = 0; i < 1000 && (file_text(h.folder() / "s.json") != expected || h.writes < 1); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(file_text(h.folder() / "s.json"), expected);
  // At least one, because on a slow machine the timer may fire between two of the sets and cost an
  // extra write.
  EXPECT_GE(h.writes, 1);
}

// ---- closing and exit ----

TEST(StoreClose, ClosingSavesAWaitingStoreAndRetiresItsId) {
  Harness h;
  const auto rid = h.load("s.json");
  // Never changed, so closing it writes nothing and makes no file.
  const auto idle = h.load("idle.json");
  h.ok("set", {{"rid", rid}, {"key", "a"}, {"value", 1}});
  for (const auto id : {rid, idle}) {
    EXPECT_EQ(outcome(h.app.call("main", "plugin:resources|close", {{"rid", id}})), "ok: null");
  }
  EXPECT_EQ(h.writes, 1);
  EXPECT_FALSE(std::filesystem::exists(h.folder() / "idle.json"));
  // Running past the delay shows that closing cancelled the timer as well and did not leave it to
  // write for a store that is gone.
  h.clock.advance(milliseconds(1000));
  EXPECT_EQ(h.writes, 1);
  EXPECT_EQ(h.call("get", {{"rid", rid}, {"key", "a"}}),
            fmt::format("error: The resource id {} is invalid.", rid));
  EXPECT_EQ(h.call("get_store", {{"path", "s.json"}}), "ok: null");
  // Opened again, it reads what was saved.
  EXPECT_EQ(h.ok("get", {{"rid", h.load("s.json")}, {"key", "a"}}), json::Value::array({1, true}));
}

// Exit saves more than closing does: "kept" is written although its auto-save is off, and "empty"
// although it never changed. The blocked store comes between the others in load order, and its
// failure must not stop the rest from being saved.
TEST(StoreExit, SavesEveryOpenStoreAndReportsFailures) {
  Harness h;
  std::filesystem::create_directories(h.folder());
  std::ofstream(h.folder() / "blocker") << "x";
  const auto kept = h.load("kept.json", {{"autoSave", false}});
  const auto blocked = h.load("blocker/s.json");
  const auto waiting = h.load("waiting.json");
  h.ok("set", {{"rid", kept}, {"key", "k"}, {"value", 1}});
  h.ok("set", {{"rid", blocked}, {"key", "k"}, {"value", 1}});
  h.ok("set", {{"rid", waiting}, {"key", "w"}, {"value", 1}});
  h.load("empty.json");
  ::testing::internal::CaptureStderr();
  // Capturing starts just before this call because the whole of stderr is compared, so the blocked
  // store's line must be the only output.
  h.app->cleanup_before_exit();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, fmt::format("failed to save store {} with error {}\n",
                             (h.folder() / "blocker/s.json").string(),
                             std::make_error_code(std::errc::not_a_directory).message()));
  EXPECT_EQ(file_text(h.folder() / "kept.json"), "{\n  \"k\": 1\n}");
  EXPECT_EQ(file_text(h.folder() / "waiting.json"), "{\n  \"w\": 1\n}");
  EXPECT_EQ(file_text(h.folder() / "empty.json"), "{}");
  // No timer is left, not even for the store whose save failed.
  EXPECT_EQ(h.clock.waiting(), 0u);
}

}  // namespace
}  // namespace dovra::store
