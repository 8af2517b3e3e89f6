// The deep-link service on the headless backend, called through the real bridge: settings, the
// start-up link, and the commands in the registry form of Windows, on a file-backed registry in
// temporary folders (the desktop form has desktop_test.cpp).
#include "services/deep_link/deep_link.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/platform.hpp"
#include "platform/url_schemes.hpp"
#include "tests/platform/file_registry.hpp"
#include "tests/shell/test_app.hpp"
#include "tests/src/fake_platform.hpp"

namespace dovra::deep_link {
namespace {

using app::fakes::TempDir;
using platform::RegistryAccess;
using platform::RegistryHive;
using shell::BridgeReply;
using shell::testing::make_app;
using shell::testing::TestApp;

// Arguments and executable path of our choosing, and a registry in a temporary folder whose
// machine-wide hive the test may write as an administrator would.
class FakePlatform final : public platform::Platform {
 public:
  // Members are built in the order they are declared: the registries take their folders from
  // `dir`, and the scheme objects take references to the registries. Moving `dir` or a registry
  // further down would make an initialiser use an object that does not exist yet.
  TempDir dir;
  std::vector<std::string> arguments = {"dovra"};
  // An `expected`, so that a test can put an error here and see how a command copes when the
  // program cannot learn its own path.
  std::expected<std::filesystem::path, platform::OsError> exe =
      std::filesystem::path("/opt/Dovra/dovra");
  // Both registries work on the same two folders and differ only in the last flag, the right to
  // write the machine-wide hive. What one of them writes, the other reads back.
  platform::FileRegistry user_registry{{dir.path() / "user", dir.path() / "machine", false}};
  platform::FileRegistry admin_registry{{dir.path() / "user", dir.path() / "machine", true}};
  platform::RegistryUrlSchemes user_schemes{user_registry};
  platform::RegistryUrlSchemes admin_schemes{admin_registry};
  // Consulted on each call of `url_schemes()` and `registry()`, so a test can change rights
  // halfway. A reference taken from `registry()` earlier keeps the rights it had then.
  bool admin = false;

  std::expected<std::filesystem::path, platform::OsError> known_folder(
      platform::KnownFolder) override {
    return dir.path();
  }
  std::optional<std::string> get_env(std::string_view) override { return std::nullopt; }
  std::expected<void, platform::OsError> set_env(std::string_view, std::string_view) override {
    return {};
  }
  std::vector<std::string> args() override { return arguments; }
  std::expected<std::filesystem::path, platform::OsError> executable_path() override { return exe; }
  std::filesystem::path temp_dir() override { return dir.path(); }
  std::expected<void, platform::OsError> random_bytes(std::span<std::uint8_t> out) override {
    for (auto& byte : out) byte = 7;
    return {};
  }
  platform::UrlSchemes& url_schemes() override { return admin ? admin_schemes : user_schemes; }
  // Not part of the platform interface. It gives tests the storage behind `url_schemes()` with the
  // same rights, to prepare keys or inspect what a command wrote.
  platform::Registry& registry() { return admin ? admin_registry : user_registry; }
};

// Makes `os` the current platform for as long as the object lives. Tests declare it before the
// app, so the app is destroyed first and never outlives the platform it runs on.
struct Installed {
  FakePlatform os;
  Installed() { platform::set_current(&os); }
  ~Installed() { platform::set_current(nullptr); }
  // A copy's destructor would reset the current platform to null while the first object was still
  // in use, and the pointer would not refer to the copy's own `os` anyway.
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
};

constexpr const char* kCommands[] = {"get_current", "is_registered", "register", "unregister"};

// The built-in configuration with the deep-link commands granted to local pages in `main`.
TestApp granted_app() {
  return make_app([](shell::AppContext& context) {
    for (const char* command : kCommands) {
      // The key has the same form that `call` sends, for example `plugin:deep-link|register`. A
      // command left out of `kCommands` would stay refused.
      context.permissions.access.allowed[fmt::format("plugin:deep-link|{}", command)] = {
          shell::GrantEntry{{true, {}}, {"main"}, {}, std::nullopt}};
    }
  });
}

// `ASSERT_TRUE` needs a function returning void and leaves only this helper. After a failed
// registration the calling test is marked failed but still runs on.
void register_service(TestApp& app) {
  auto registered = app->register_service(std::make_unique<DeepLinkService>());
  ASSERT_TRUE(registered) << registered.error();
}

// Gives every outcome a text, so one comparison with the expected error also covers a missing
// answer and an unexpected success, such as `ok: true`. An error that is a string comes without
// JSON quotes; other errors are dumped as JSON.
std::string failure(const std::optional<BridgeReply>& reply) {
  if (!reply) return "no answer";
  if (reply->ok) return "ok: " + reply->value.dump();
  return reply->value.is_string() ? reply->value.get<std::string>() : reply->value.dump();
}

// On failure the test goes on with the text `<failed>`, which equals none of the nulls, booleans
// and arrays the callers expect, so their own comparison fails too and shows which step it was.
json::Value ok(const std::optional<BridgeReply>& reply) {
  EXPECT_TRUE(reply && reply->ok) << failure(reply);
  return reply && reply->ok ? reply->value : json::Value("<failed>");
}

// Sends `protocol` as text and nothing else. Tests about a missing or mistyped argument therefore
// use `app.call` directly.
std::optional<BridgeReply> call(const TestApp& app, std::string_view command,
                                std::string_view protocol) {
  return app.call("main", fmt::format("plugin:deep-link|{}", command),
                  {{"protocol", std::string(protocol)}});
}

// Empty when the key or value is missing or the type is not `kRegSz`, so comparing with a text
// checks the type as well. An empty stored text is still a value: comparing with "" passes only if
// the value exists. An empty `name` means the key's default value.
std::optional<std::string> stored(platform::Registry& registry, RegistryHive hive,
                                  std::string_view path, std::string_view name = "") {
  auto key = registry.open_key(hive, path, RegistryAccess::kRead);
  if (!key) return std::nullopt;
  auto value = (*key)->query_value(name);
  if (!value || value->type != platform::kRegSz) return std::nullopt;
  return platform::registry_string(*value);
}

// ---- settings and start-up capture ----

TEST(DeepLinkSettings, InvalidBlocksFailRegistration) {
  struct Case {
    json::Value block;
    bool valid;
  };
  const json::Value entry = {{"schemes", json::Value::array({"dovra"})}};
  const json::Value mobile_entry = {
      {"host", "dovra.app"}, {"pathPrefix", {"/open"}}, {"appLink", true}};
  // In the accepted blocks `desktop` is one entry or an array of them, and an unknown key such as
  // `other` is ignored. `mobile` differs: a single entry outside an array is refused, and so is an
  // entry without `host`.
  const std::vector<Case> cases = {
      {nullptr, true},
      {json::Value::object(), true},
      {{{"desktop", entry}}, true},
      {{{"desktop", json::Value::array({entry, {{"schemes", {"x"}}, {"name", "X"}}})}}, true},
      {{{"desktop", entry}, {"mobile", json::Value::array({mobile_entry})}, {"other", 1}}, true},
      {{{"desktop", "dovra"}}, false},
      {{{"desktop", nullptr}}, false},
      {{{"desktop", json::Value::array({entry, 5})}}, false},
      {{{"desktop", {{"schemes", "dovra"}}}}, false},
      {{{"desktop", {{"schemes", {"dovra", 1}}}}}, false},
      {{{"desktop", {{"schemes", {"dovra"}}, {"role", 3}}}}, false},
      {{{"mobile", mobile_entry}}, false},
      {{{"mobile", json::Value::array({{{"pathPrefix", {"/x"}}}})}}, false},  // no host
      {{{"mobile", json::Value::array({{{"host", "h"}, {"appLink", "yes"}}})}}, false},
      {json::Value::array({entry}), false},
  };
  for (const auto& c : cases) {
    // Each case gets its own platform and app, so a service registered by one case cannot affect
    // the next.
    Installed installed;
    auto app = make_app(
        [&](shell::AppContext& context) { context.config.plugins["deep-link"] = c.block; });
    auto registered = app->register_service(std::make_unique<DeepLinkService>());
    EXPECT_EQ(registered.has_value(), c.valid) << c.block.dump();
    if (!registered) {
      EXPECT_TRUE(registered.error().starts_with("failed to initialize plugin `deep-link`: "))
          << registered.error();
      // A service whose settings were refused must not stay reachable in the app.
      EXPECT_EQ(app->find_service("deep-link"), nullptr);
    }
  }
}

TEST(DeepLinkCapture, StartupLinkIsRecordedAndAnnounced) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  };
  const std::vector<Case> cases = {
      {{"dovra", "dovra://open/item?id=7"}, "dovra://open/item?id=7"},
      {{"dovra", "DOVRA://open"}, "dovra://open"},
      {{"dovra", "dovra:open"}, "dovra:open"},
      {{"dovra", "dovra://open", "--second"}, std::nullopt},
      {{"dovra", "https://dovra.app/open"}, std::nullopt},
      {{"dovra", "dovra-beta://open"}, std::nullopt},
      {{"dovra", "not a url"}, std::nullopt},
      {{"dovra", "dovra://\xFF"}, std::nullopt},  // not Unicode text
      {{"dovra"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // `back()` on an empty vector is undefined, hence the separate label for the case without
    // arguments.
    const std::string label = c.args.empty() ? "<none>" : c.args.back();
    Installed installed;
    // Set before the app and the service exist, because the link is taken at start-up and not when
    // a command asks for it.
    installed.os.arguments = c.args;
    auto app = granted_app();
    // Listening begins before the service is registered; otherwise the announcement could go out
    // with nobody to receive it. The 4 is an arbitrary handler id that must come back with the
    // event.
    auto listened = app.call("main", "plugin:event|listen",
                             {{"event", std::string(kNewUrlEvent)}, {"handler", 4}});
    ASSERT_TRUE(listened && listened->ok) << failure(listened);
    register_service(app);

    // Without a link the answer is null, not an empty array.
    const json::Value expected_current =
        c.link ? json::Value::array({*c.link}) : json::Value(nullptr);
    EXPECT_EQ(ok(app.call("main", "plugin:deep-link|get_current")), expected_current) << label;

    // Lets the headless backend carry out its queued work, so that an announcement has reached the
    // page before the deliveries are read.
    app.backend->pump();
    const auto delivered = app.backend->page("main")->delivered;
    if (c.link) {
      // Exactly one announcement is expected. The check has to stop the test, since the lines
      // below index the first element.
      ASSERT_EQ(delivered.size(), 1u) << label;
      EXPECT_EQ(delivered[0]["event"], kNewUrlEvent);
      EXPECT_EQ(delivered[0]["handler"], 4);
      EXPECT_EQ(delivered[0]["payload"], json::Value::array({*c.link})) << label;
    } else {
      EXPECT_TRUE(delivered.empty()) << label;
    }
  }
}

TEST(DeepLinkCapture, NothingIsRecordedWithoutSettings) {
  Installed installed;
  // This argument would be recorded with the built-in settings, so the empty result below comes
  // from the erased block alone.
  installed.os.arguments = {"dovra", "dovra://open"};
  auto app =
      make_app([](shell::AppContext& context) { context.config.plugins.erase("deep-link"); });
  auto service = std::make_unique<DeepLinkService>();
  // Taken before ownership moves into the app, and valid as long as the app keeps the service. The
  // test asks the service directly because this app grants no commands.
  auto* raw = service.get();
  ASSERT_TRUE(app->register_service(std::move(service)));
  EXPECT_EQ(raw->current(), std::nullopt);
}

// ---- commands through the bridge ----

TEST(DeepLinkCommands, BuiltInPermissionsRefuseEveryCommand) {
  Installed installed;
  auto app = make_app();
  register_service(app);
  for (const char* command : kCommands) {
    auto reply = call(app, command, "dovra");
    ASSERT_TRUE(reply.has_value()) << command;
    EXPECT_FALSE(reply->ok) << command << ": " << failure(reply);
  }
  // A refused `register` must not get as far as the registry. Any key it created under `Software`
  // would make this open succeed.
  EXPECT_FALSE(installed.os.registry().open_key(RegistryHive::kCurrentUser, "Software",
                                                RegistryAccess::kRead));
}

TEST(DeepLinkCommands, ProtocolArgumentMustBeAString) {
  Installed installed;
  auto app = granted_app();
  register_service(app);
  EXPECT_EQ(failure(app.call("main", "plugin:deep-link|register", json::Value::object())),
            "invalid args `protocol` for command `register`: missing required key");
  // A number is not converted to text. Only the start of the message is compared, leaving the
  // wording of the type error open.
  auto reply = app.call("main", "plugin:deep-link|is_registered", {{"protocol", 5}});
  EXPECT_TRUE(failure(reply).starts_with("invalid args `protocol` for command `is_registered`: "))
      << failure(reply);
}

TEST(DeepLinkCommands, RegisterWritesTheFourValuesAndIsIdempotent) {
  Installed installed;
  auto app = granted_app();
  register_service(app);
  auto& registry = installed.os.registry();
  EXPECT_EQ(ok(call(app, "is_registered", "dovra")), false);
  // The second round registers over existing keys and must give the same answer and the same four
  // values.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ok(call(app, "register", "dovra")), nullptr);
    const std::string base = "Software\\Classes\\dovra";
    EXPECT_EQ(stored(registry, RegistryHive::kCurrentUser, base), "URL:com.dovra.desktop protocol");
    // The value must exist with empty text; a missing one would give no text at all and fail here.
    EXPECT_EQ(stored(registry, RegistryHive::kCurrentUser, base, "URL Protocol"), "");
    EXPECT_EQ(stored(registry, RegistryHive::kCurrentUser, base + "\\DefaultIcon"),
              "/opt/Dovra/dovra,0");
    // The quotes keep a path with spaces together as one argument, and `%1` is where Windows puts
    // the link.
    EXPECT_EQ(stored(registry, RegistryHive::kCurrentUser, base + "\\shell\\open\\command"),
              "\"/opt/Dovra/dovra\" \"%1\"");
    EXPECT_EQ(ok(call(app, "is_registered", "dovra")), true);
  }
  // The executable moved and was started from its new place.
  installed.os.exe = std::filesystem::path("/home/u/Dovra/dovra");
  EXPECT_EQ(ok(call(app, "is_registered", "dovra")), false);
  // The comparison is exact, case included.
  installed.os.exe = std::filesystem::path("/opt/dovra/dovra");
  EXPECT_EQ(ok(call(app, "is_registered", "dovra")), false);
}

TEST(DeepLinkCommands, ExecutablePathFailure) {
  Installed installed;
  auto app = granted_app();
  register_service(app);
  // Set after the service is registered, so the failure meets the command and not the start-up.
  // `register` must ask for the path before it creates its first key, or the check below would
  // find a half-written registration.
  installed.os.exe = std::unexpected(platform::OsError{2, "No such file or directory"});
  EXPECT_EQ(failure(call(app, "register", "dovra")), "No such file or directory (os error 2)");
  EXPECT_FALSE(installed.os.registry().open_key(RegistryHive::kCurrentUser, "Software",
                                                RegistryAccess::kRead));
}

TEST(DeepLinkCommands, IsRegisteredReadsTheMergedViewAsStored) {
  Installed installed;
  auto app = granted_app();
  register_service(app);
  // Needed to create keys in the machine-wide hive. The user's hive stays empty, so every positive
  // answer below comes from the machine-wide part of the merged view.
  installed.os.admin = true;
  auto& registry = installed.os.registry();
  // Exactly the text `register` would write for this executable path.
  const std::string command = "\"/opt/Dovra/dovra\" \"%1\"";
  struct Case {
    std::string protocol;
    std::uint32_t type;
    std::vector<std::uint8_t> data;  // nothing: a key without a default value
    std::string expected;            // "true", "false" or the error
  };
  // The extra zeros are counted in UTF-16 units of two bytes each: `text(command, 2)` appends four
  // zero bytes, which must not change the comparison.
  auto text = [](std::string_view t, std::size_t extra_nuls = 0) {
    auto data = *platform::registry_string_data(t);
    data.insert(data.end(), extra_nuls * 2, 0);
    return data;
  };
  // Both text types are accepted and trailing nuls are ignored, but `%2` in place of `%1` is a
  // different command. The surrogate case holds the bytes 00 D8, in little-endian order the unit
  // 0xD800, a high surrogate with no partner. A command key lacking its default value is an error,
  // unlike a key that is missing altogether.
  const std::vector<Case> cases = {
      {"plain", platform::kRegSz, text(command), "true"},
      {"expand", platform::kRegExpandSz, text(command), "true"},
      {"nuls", platform::kRegSz, text(command, 2), "true"},
      {"other", platform::kRegSz, text("\"/opt/Dovra/dovra\" \"%2\""), "false"},
      {"dword", platform::kRegDword, {1, 0, 0, 0}, "the open command of `dword` is not text"},
      {"surrogate",
       platform::kRegSz,
       {0x00, 0xD8, 0, 0},
       "the open command of `surrogate` is not valid UTF-16"},
      {"nodefault",
       platform::kRegNone,
       {},
       "The system cannot find the file specified. (0x80070002)"},
  };
  for (const auto& c : cases) {
    auto key = registry.create_key(RegistryHive::kLocalMachine,
                                   "Software\\Classes\\" + c.protocol + "\\shell\\open\\command");
    ASSERT_TRUE(key);
    // `kRegNone` serves here as the mark for a key without a default value. Such a key gets a
    // value under another name, which must not be taken for the command.
    if (c.type != platform::kRegNone)
      ASSERT_TRUE((*key)->set_value("", c.type, c.data));
    else
      ASSERT_TRUE((*key)->set_value("other", platform::kRegSz, text("x")));
    auto reply = call(app, "is_registered", c.protocol);
    const std::string got = reply && reply->ok ? reply->value.dump() : failure(reply);
    EXPECT_TRUE(got.starts_with(c.expected)) << c.protocol << ": " << got;
  }
  // No command key at all, or a name that is no scheme: simply not registered.
  for (std::string_view missing : {"absent", "a\\b", "", "x y"}) {
    // Names that are no scheme give false here, whereas `register` and `unregister` answer them
    // with an error.
    EXPECT_EQ(ok(call(app, "is_registered", missing)), false) << missing;
  }
}

TEST(DeepLinkCommands, UnregisterNeedsRightsForMachineWideKeys) {
  Installed installed;
  auto app = granted_app();
  register_service(app);
  // Removing what is not there counts as success.
  EXPECT_EQ(ok(call(app, "unregister", "dovra")), nullptr);  // registered nowhere

  ASSERT_EQ(ok(call(app, "register", "dovra")), nullptr);
  // Rights are raised only to plant the machine-wide key, then dropped again before the command
  // runs.
  installed.os.admin = true;
  ASSERT_TRUE(installed.os.registry().create_key(RegistryHive::kLocalMachine,
                                                 "Software\\Classes\\dovra\\shell"));
  installed.os.admin = false;
  EXPECT_EQ(failure(call(app, "unregister", "dovra")), "Access is denied. (0x80070005)");
  auto& registry = installed.os.registry();
  // The refusal must leave the user's key whole. Removing that part first and failing on the
  // machine-wide one afterwards would lose the registration and still report an error.
  EXPECT_TRUE(stored(registry, RegistryHive::kCurrentUser, "Software\\Classes\\dovra"));
  EXPECT_EQ(ok(call(app, "is_registered", "dovra")), true);

  // With administrator rights both go.
  installed.os.admin = true;
  EXPECT_EQ(ok(call(app, "unregister", "dovra")), nullptr);
  for (auto hive : {RegistryHive::kCurrentUser, RegistryHive::kLocalMachine}) {
    // `registry` was taken without administrator rights, yet it sees the removal because both
    // registries read the same folders.
    EXPECT_FALSE(registry.open_key(hive, "Software\\Classes\\dovra", RegistryAccess::kRead));
  }
  EXPECT_EQ(ok(call(app, "is_registered", "dovra")), false);
}

TEST(DeepLinkCommands, RefusedSchemeNamesTouchNothing) {
  Installed installed;
  auto app = granted_app();
  register_service(app);
  // Gives the refused names something to damage, and makes sure the hive's file exists before its
  // time and size are read.
  ASSERT_EQ(ok(call(app, "register", "dovra")), nullptr);
  const auto file = installed.os.dir.path() / "user" / "HKCU.json";
  const auto before = std::filesystem::last_write_time(file);
  const auto size = std::filesystem::file_size(file);
  // The name becomes part of a key path, so a backslash would reach another key and an empty name
  // would mean `Software\Classes` itself. The others have a space, a colon, a first character that
  // is not a letter, or a letter outside ASCII.
  for (std::string_view name : {"dovra\\shell", "dovra x", "dovra:", "", "1dovra", "-x",
                                "dovr\xC3\xA4", "Software\\Classes\\dovra"}) {
    for (std::string_view command : {"register", "unregister"}) {
      auto reply = call(app, command, name);
      EXPECT_TRUE(failure(reply).starts_with("invalid protocol `")) << command << " " << name;
    }
  }
  // The write time also reveals a rewrite with unchanged content, which the size alone would miss.
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
  EXPECT_EQ(std::filesystem::file_size(file), size);
  EXPECT_EQ(ok(call(app, "is_registered", "dovra")), true);
  // Other accepted spellings of scheme names.
  for (std::string_view name : {"x", "a+b-c.d9", "Dovra"}) {
    EXPECT_EQ(ok(call(app, "register", name)), nullptr) << name;
  }
}

}  // namespace
}  // namespace dovra::deep_link
