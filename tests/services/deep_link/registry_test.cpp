// The deep-link commands against the system registry of Windows (run under wine by the Windows
// build): registration, the registered check and removal, read back through the registry.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.hpp"
#include "platform/registry.hpp"
#include "platform/url_schemes.hpp"
#include "services/deep_link/deep_link.hpp"
#include "tests/shell/test_app.hpp"

#include <windows.h>  // after the runtime's headers, which bring winsock2.h first

namespace dovra::deep_link {
namespace {

using platform::RegistryAccess;
using platform::RegistryHive;
using shell::BridgeReply;
using shell::testing::make_app;
using shell::testing::TestApp;

// The native platform with an executable path of our choosing; the URL schemes are the system's
// registry.
class InstalledAt final : public platform::Platform {
 public:
  explicit InstalledAt(std::filesystem::path exe) : exe_(std::move(exe)) {
    // Clearing the installed platform first makes current() answer with the system's own. Taken
    // after set_current(this), the pointer would be this object, and each forwarding method would
    // call itself without end.
    platform::set_current(nullptr);
    native_ = &platform::current();
    platform::set_current(this);
  }
  // Each test declares this object first, so it is destroyed last, after the app and the scheme
  // that were made while it was installed.
  ~InstalledAt() override { platform::set_current(nullptr); }
  InstalledAt(const InstalledAt&) = delete;
  InstalledAt& operator=(const InstalledAt&) = delete;

  std::expected<std::filesystem::path, platform::OsError> known_folder(
      platform::KnownFolder folder) override {
    return native().known_folder(folder);
  }
  std::optional<std::string> get_env(std::string_view name) override {
    return native().get_env(name);
  }
  std::expected<void, platform::OsError> set_env(std::string_view name,
                                                 std::string_view value) override {
    return native().set_env(name, value);
  }
  std::vector<std::string> args() override { return {"dovra"}; }
  // Both the DefaultIcon and the open command that the tests expect are built from this path, so
  // it must be fixed instead of being the test program's own.
  std::expected<std::filesystem::path, platform::OsError> executable_path() override {
    return exe_;
  }
  std::filesystem::path temp_dir() override { return native().temp_dir(); }
  std::expected<void, platform::OsError> random_bytes(std::span<std::uint8_t> out) override {
    return native().random_bytes(out);
  }
  // Forwarded so that the commands under test write to the same registry that stored() and
  // exists() read through native_registry().
  platform::UrlSchemes& url_schemes() override { return native().url_schemes(); }

 private:
  platform::Platform& native() { return *native_; }

  platform::Platform* native_ = nullptr;  // the system's, reached before this one was installed
  std::filesystem::path exe_;
};

// The folder name holds a space, so the open command works only with the path in quotes, as
// kOpenCommand has it.
const std::filesystem::path kExe = std::filesystem::path(u8"C:\\Program Files\\Dovra\\dovra.exe");
// Windows puts the opened URL in place of %1; the quotes around it keep the URL a single argument.
const std::string kOpenCommand = "\"C:\\Program Files\\Dovra\\dovra.exe\" \"%1\"";

// A scheme no other test process uses at the same time, removed from both hives afterwards.
class Scheme {
 public:
  // The tag keeps the tests of one process apart and the process id keeps processes apart: tag
  // "reg" in process 1234 gives "dovratestreg1234".
  explicit Scheme(std::string_view tag)
      : name_(fmt::format("dovratest{}{}", tag, GetCurrentProcessId())) {}
  ~Scheme() {
    auto& registry = platform::native_registry();
    for (auto hive : {RegistryHive::kCurrentUser, RegistryHive::kLocalMachine}) {
      // Only a hive where the key can be opened is touched, so a scheme that was never registered,
      // or is already unregistered, costs nothing. A failed delete is ignored because a destructor
      // has no way to report it.
      if (registry.open_key(hive, classes(), RegistryAccess::kRead)) {
        (void)registry.delete_tree(hive, classes());
      }
    }
  }
  // A copy would delete the keys when it goes out of scope, while the first object's test still
  // uses them.
  Scheme(const Scheme&) = delete;
  Scheme& operator=(const Scheme&) = delete;
  const std::string& name() const { return name_; }
  // The path is relative to a hive, so the same text serves the per-user and the machine-wide
  // classes.
  std::string classes() const { return "Software\\Classes\\" + name_; }

 private:
  std::string name_;
};

constexpr const char* kCommands[] = {"get_current", "is_registered", "register", "unregister"};

TestApp granted_app() {
  auto app = make_app([](shell::AppContext& context) {
    for (const char* command : kCommands) {
      // One entry per command, under a key such as "plugin:deep-link|register", the same text that
      // call() sends from "main".
      context.permissions.access.allowed[fmt::format("plugin:deep-link|{}", command)] = {
          shell::GrantEntry{{true, {}}, {"main"}, {}, std::nullopt}};
    }
  });
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
  // TestApp cannot do.
  auto registered = app->register_service(std::make_unique<DeepLinkService>());
  EXPECT_TRUE(registered) << registered.error();
  return app;
}

// Flattens a reply to one string so that a single comparison checks both outcome and value: a null
// result gives "ok: null", a false one "ok: false". Error text is taken without JSON quotes, so
// tests can match its beginning.
std::string answer(const std::optional<BridgeReply>& reply) {
  if (!reply) return "no answer";
  if (reply->ok) return "ok: " + reply->value.dump();
  return "error: " +
         (reply->value.is_string() ? reply->value.get<std::string>() : reply->value.dump());
}

std::string call(const TestApp& app, std::string_view command, std::string_view protocol) {
  return answer(app.call("main", fmt::format("plugin:deep-link|{}", command),
                         {{"protocol", std::string(protocol)}}));
}

// A missing key, a missing value and a value of another type than REG_SZ all give nullopt, so
// comparing the result with a text also checks that the value exists and has that type.
std::optional<std::string> stored(RegistryHive hive, std::string_view path,
                                  std::string_view name = "") {
  auto key = platform::native_registry().open_key(hive, path, RegistryAccess::kRead);
  if (!key) return std::nullopt;
  auto value = (*key)->query_value(name);
  if (!value || value->type != platform::kRegSz) return std::nullopt;
  return platform::registry_string(*value);
}

bool exists(RegistryHive hive, std::string_view path) {
  return platform::native_registry().open_key(hive, path, RegistryAccess::kRead).has_value();
}

TEST(DeepLinkRegistry, RegisterWritesTheUserKeyAndIsIdempotent) {
  InstalledAt installed(kExe);
  Scheme scheme("reg");
  auto app = granted_app();
  // The second round registers over the keys the first one left and must give the same answer and
  // the same values.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(call(app, "register", scheme.name()), "ok: null");
    const std::string base = scheme.classes();
    EXPECT_EQ(stored(RegistryHive::kCurrentUser, base), "URL:com.dovra.desktop protocol");
    EXPECT_EQ(stored(RegistryHive::kCurrentUser, base, "URL Protocol"), "");
    // The number after the comma is the index of the icon within the executable.
    EXPECT_EQ(stored(RegistryHive::kCurrentUser, base + "\\DefaultIcon"),
              "C:\\Program Files\\Dovra\\dovra.exe,0");
    EXPECT_EQ(stored(RegistryHive::kCurrentUser, base + "\\shell\\open\\command"), kOpenCommand);
  }
  // Only the per-user hive was written.
  EXPECT_FALSE(exists(RegistryHive::kLocalMachine, scheme.classes()));
}

TEST(DeepLinkRegistry, RegisteredSchemeIsSeenInTheMergedView) {
  // Windows shows HKEY_CURRENT_USER\Software\Classes through HKEY_CLASSES_ROOT; wine 8 keeps
  // HKEY_CLASSES_ROOT as the machine-wide classes only.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    // The skip leaves the test body here, before any key is written.
    GTEST_SKIP() << "wine does not merge the per-user classes into HKEY_CLASSES_ROOT";
  }
  InstalledAt installed(kExe);
  Scheme scheme("merged");
  auto app = granted_app();
  // Checked before registering as well, so that the later "true" can only come from the register
  // command.
  EXPECT_EQ(call(app, "is_registered", scheme.name()), "ok: false");
  ASSERT_EQ(call(app, "register", scheme.name()), "ok: null");
  EXPECT_EQ(call(app, "is_registered", scheme.name()), "ok: true");
}

TEST(DeepLinkRegistry, IsRegisteredComparesTheOpenCommandExactly) {
  // Written in the machine-wide classes, which every Windows (and wine) shows through
  // HKEY_CLASSES_ROOT; wine runs the test as an administrator, so it may write there.
  InstalledAt installed(kExe);
  Scheme scheme("cmd");
  auto app = granted_app();
  EXPECT_EQ(call(app, "is_registered", scheme.name()), "ok: false");
  struct Case {
    std::string command;
    std::uint32_t type;
    std::string expected;
  };
  // The first two rows hold the same text under both string types, so the type alone does not
  // decide. The third differs from the expected command by one character, %2 for %1.
  const std::vector<Case> cases = {
      {kOpenCommand, platform::kRegSz, "ok: true"},
      {kOpenCommand, platform::kRegExpandSz, "ok: true"},
      {"\"C:\\Program Files\\Dovra\\dovra.exe\" \"%2\"", platform::kRegSz, "ok: false"},
      // The comparison is exact, case included.
      {"\"C:\\program files\\dovra\\dovra.exe\" \"%1\"", platform::kRegSz, "ok: false"},
  };
  // One open key serves all the cases: each round overwrites the same value, so no row depends on
  // the one before it.
  auto key = platform::native_registry().create_key(RegistryHive::kLocalMachine,
                                                    scheme.classes() + "\\shell\\open\\command");
  ASSERT_TRUE(key) << key.error().message;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto data = platform::registry_string_data(c.command);
    ASSERT_TRUE(data);
    ASSERT_TRUE((*key)->set_value("", c.type, *data));
    EXPECT_EQ(call(app, "is_registered", scheme.name()), c.expected);
  }
  const std::vector<std::uint8_t> dword = {1, 0, 0, 0};
  // A number where the command text belongs is reported as an error, not as "false".
  ASSERT_TRUE((*key)->set_value("", platform::kRegDword, dword));
  EXPECT_TRUE(
      call(app, "is_registered", scheme.name())
          .starts_with(fmt::format("error: the open command of `{}` is not text", scheme.name())));
}

TEST(DeepLinkRegistry, UnregisterRemovesBothHives) {
  InstalledAt installed(kExe);
  Scheme scheme("unreg");
  auto app = granted_app();
  EXPECT_EQ(call(app, "unregister", scheme.name()), "ok: null");  // registered nowhere

  ASSERT_EQ(call(app, "register", scheme.name()), "ok: null");
  // The register command writes only the per-user hive, so the machine-wide key is made by hand.
  // Both steps are asserted, since without the keys the checks after unregister would pass for
  // nothing.
  ASSERT_TRUE(platform::native_registry().create_key(RegistryHive::kLocalMachine,
                                                     scheme.classes() + "\\shell\\open\\command"));
  EXPECT_EQ(call(app, "unregister", scheme.name()), "ok: null");
  for (auto hive : {RegistryHive::kCurrentUser, RegistryHive::kLocalMachine}) {
    EXPECT_FALSE(exists(hive, scheme.classes()));
  }
  EXPECT_EQ(call(app, "is_registered", scheme.name()), "ok: false");
}

TEST(DeepLinkRegistry, RefusedSchemeNamesTouchNothing) {
  InstalledAt installed(kExe);
  auto app = granted_app();
  // These include a leading digit, a space, a colon and a backslash, which the registry would take
  // as a path separator: "a\b" would name a subkey b under a.
  for (std::string_view bad : {"", "1dovra", "a\\b", "x y", "dovra:"}) {
    SCOPED_TRACE(bad);
    for (const char* command : {"register", "unregister"}) {
      EXPECT_TRUE(call(app, command, bad).starts_with("error: invalid protocol `")) << command;
    }
    // With an empty name the path would lead to the Classes key itself and not to a scheme below
    // it.
    if (!bad.empty()) {
      EXPECT_FALSE(exists(RegistryHive::kCurrentUser, fmt::format("Software\\Classes\\{}", bad)));
    }
  }
}

}  // namespace
}  // namespace dovra::deep_link
