// The deep-link commands through the bridge in the desktop form, the program's own on Linux: the
// desktop's handler database in temporary XDG folders, read and changed through GIO as the
// program does, looked at on disk as other programs see it.
#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/platform.hpp"
#include "platform/posix/desktop_url_schemes.hpp"
#include "services/deep_link/deep_link.hpp"
#include "tests/shell/test_app.hpp"
#include "tests/src/fake_platform.hpp"

namespace dovra::deep_link {
namespace {

namespace fs = std::filesystem;
using shell::testing::make_app;
using shell::testing::TestApp;

constexpr std::string_view kType = "x-scheme-handler/dovra";
constexpr std::string_view kOwnId = "com.dovra.desktop.handler-dovra.desktop";
constexpr std::string_view kPackageId = "com.dovra.desktop.desktop";

// Every XDG folder of this process in one temporary tree. GLib reads the variables once, so they
// are set before its first use and stay for the process; each test empties the folders.
struct Tree {
  app::fakes::TempDir dir;
  fs::path root = dir.path();
  fs::path config = root / "config", data = root / "data";
  fs::path system_config = root / "xdg", system_data = root / "share";
  fs::path bin = root / "bin";
  // This program, and a link to it in PATH under the package's name.
  fs::path exe = root / "opt" / "Dovra" / "dovra";
  fs::path other = bin / "other";

  Tree() {
    for (const auto& [name, folder] :
         {std::pair{"XDG_CONFIG_HOME", config}, std::pair{"XDG_DATA_HOME", data},
          std::pair{"XDG_CONFIG_DIRS", system_config}, std::pair{"XDG_DATA_DIRS", system_data},
          std::pair{"HOME", root / "home"}}) {
      fs::create_directories(folder);
      ::setenv(name, folder.c_str(), 1);
    }
    ::unsetenv("XDG_CURRENT_DESKTOP");
    fs::create_directories(exe.parent_path());
    fs::create_directories(bin);
    for (const auto& program : {exe, other}) {
      std::ofstream(program) << "#!/bin/sh\n";
      fs::permissions(program, fs::perms::owner_all);
    }
    fs::create_symlink(exe, bin / "dovra");
    const char* path = std::getenv("PATH");
    ::setenv("PATH", fmt::format("{}:{}", bin.string(), path != nullptr ? path : "").c_str(), 1);
  }

  void empty() const {
    for (const auto& folder : {config, data, system_config, system_data}) {
      for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
    }
  }
};

Tree& tree() {
  static Tree instance;
  return instance;
}

class DesktopPlatform final : public platform::Platform {
 public:
  fs::path exe = tree().exe;
  bool admin = false;
  platform::DesktopUrlSchemes user{{.system_writable = false}};
  platform::DesktopUrlSchemes root{{.system_writable = true}};

  std::expected<fs::path, platform::OsError> known_folder(platform::KnownFolder) override {
    return tree().data;
  }
  std::optional<std::string> get_env(std::string_view) override { return std::nullopt; }
  std::expected<void, platform::OsError> set_env(std::string_view, std::string_view) override {
    return {};
  }
  std::vector<std::string> args() override { return {"dovra"}; }
  std::expected<fs::path, platform::OsError> executable_path() override { return exe; }
  fs::path temp_dir() override { return tree().root; }
  std::expected<void, platform::OsError> random_bytes(std::span<std::uint8_t> out) override {
    for (auto& byte : out) byte = 7;
    return {};
  }
  platform::UrlSchemes& url_schemes() override { return admin ? root : user; }
};

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A desktop entry of another program, or of the package, in the system's applications folder.
void write_entry(std::string_view id, std::string_view exec) {
  write(tree().system_data / "applications" / id,
        fmt::format("[Desktop Entry]\nType=Application\nName=X\nExec={}\nMimeType={};\n", exec,
                    kType));
}

// The id of the desktop's default handler of the type, as GIO answers.
std::string default_handler() {
  GAppInfo* info = g_app_info_get_default_for_type(std::string(kType).c_str(), FALSE);
  if (info == nullptr) return "<none>";
  std::string id = g_app_info_get_id(info);
  g_object_unref(info);
  return id;
}

// Files the test writes reach GIO through its file monitors, a moment later.
template <typename Seen>
void wait_until(Seen seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!seen() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void wait_for_default(std::string_view id) {
  wait_until([&] { return default_handler() == id; });
  ASSERT_EQ(default_handler(), id);
}

// Waits until GIO reads the entry's current Exec line.
void wait_for_entry(std::string_view id, std::string_view exec) {
  auto current = [&] {
    GDesktopAppInfo* info = g_desktop_app_info_new(std::string(id).c_str());
    if (info == nullptr) return std::string("<none>");
    std::string line = g_app_info_get_commandline(G_APP_INFO(info));
    g_object_unref(info);
    return line;
  };
  wait_until([&] { return current() == exec; });
  ASSERT_EQ(current(), exec);
}

// Another program made the user's default, the way desktops do it.
void set_user_default(std::string_view id) {
  GDesktopAppInfo* info = g_desktop_app_info_new(std::string(id).c_str());
  ASSERT_NE(info, nullptr) << id;
  GError* error = nullptr;
  const bool set =
      g_app_info_set_as_default_for_type(G_APP_INFO(info), std::string(kType).c_str(), &error);
  g_object_unref(info);
  ASSERT_TRUE(set) << error->message;
}

class DesktopSchemes : public ::testing::Test {
 protected:
  void SetUp() override {
    tree().empty();
    platform::set_current(&os);
    app = make_app([](shell::AppContext& context) {
      shell::testing::grant_to_main(context, kServiceName,
                                    {"get_current", "is_registered", "register", "unregister"});
    });
    auto registered = app->register_service(std::make_unique<DeepLinkService>());
    ASSERT_TRUE(registered) << registered.error();
  }
  void TearDown() override { platform::set_current(nullptr); }

  std::string call(std::string_view command, std::string_view protocol = "dovra") {
    return shell::testing::call_command(app, kServiceName, command,
                                        {{"protocol", std::string(protocol)}});
  }

  fs::path own_entry() const { return tree().data / "applications" / kOwnId; }
  fs::path user_list() const { return tree().config / "mimeapps.list"; }
  fs::path system_list() const { return tree().system_config / "mimeapps.list"; }

  DesktopPlatform os;
  TestApp app;
};

TEST_F(DesktopSchemes, RegisterMakesAnEntryOfOursTheUsersDefaultAndUnregisterTakesItAway) {
  EXPECT_EQ(call("is_registered"), "ok: false");
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(call("register"), "ok: null");
    EXPECT_EQ(read(own_entry()), fmt::format("[Desktop Entry]\n"
                                             "Type=Application\n"
                                             "Name=Dovra\n"
                                             "Exec={} %u\n"
                                             "Icon=com.dovra.desktop\n"
                                             "Terminal=false\n"
                                             "NoDisplay=true\n"
                                             "MimeType=x-scheme-handler/dovra;\n",
                                             tree().exe.string()));
    // GIO writes the default, and lists it among the added associations when it sets it anew.
    const std::string defaults =
        fmt::format("[Default Applications]\n{}={}\n\n[Added Associations]\n", kType, kOwnId);
    EXPECT_EQ(read(user_list()).substr(0, defaults.size()), defaults);
    if (round == 0) {
      EXPECT_EQ(read(user_list()), fmt::format("{}{}={};\n", defaults, kType, kOwnId));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(tree().data / "applications"),
                            fs::directory_iterator()),
              1);
    EXPECT_EQ(call("is_registered"), "ok: true");
    EXPECT_EQ(call("is_registered", "DOVRA"), "ok: true");  // schemes ignore case
  }
  // Started from another place, the program is not the one the entry starts.
  os.exe = tree().other;
  EXPECT_EQ(call("is_registered"), "ok: false");
  os.exe = tree().exe;

  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(call("unregister"), "ok: null");
    EXPECT_FALSE(fs::exists(own_entry()));
    EXPECT_EQ(read(user_list()).find(kOwnId), std::string::npos) << read(user_list());
    EXPECT_EQ(call("is_registered"), "ok: false");
  }
}

TEST_F(DesktopSchemes, TheUsersDefaultComesFirstAndOtherProgramsKeepTheirs) {
  write_entry("other.desktop", tree().other.string() + " %u");
  const std::string system = fmt::format("[Default Applications]\n{}=other.desktop\n", kType);
  write(system_list(), system);
  wait_for_default("other.desktop");
  EXPECT_EQ(call("is_registered"), "ok: false");

  // The user's default overrides the system's, and with ours gone the system's applies again.
  ASSERT_EQ(call("register"), "ok: null");
  EXPECT_EQ(default_handler(), kOwnId);
  EXPECT_EQ(call("is_registered"), "ok: true");
  ASSERT_EQ(call("unregister"), "ok: null");
  EXPECT_EQ(default_handler(), "other.desktop");
  EXPECT_EQ(call("is_registered"), "ok: false");
  EXPECT_EQ(read(system_list()), system);

  // Another program made the user's default since: unregister leaves it.
  ASSERT_EQ(call("register"), "ok: null");
  set_user_default("other.desktop");
  EXPECT_EQ(call("is_registered"), "ok: false");
  ASSERT_EQ(call("unregister"), "ok: null");
  EXPECT_FALSE(fs::exists(own_entry()));
  const std::string user = read(user_list());
  EXPECT_NE(user.find(fmt::format("[Default Applications]\n{}=other.desktop\n", kType)),
            std::string::npos)
      << user;
  EXPECT_EQ(user.find(kOwnId), std::string::npos) << user;
  EXPECT_EQ(default_handler(), "other.desktop");
}

TEST_F(DesktopSchemes, ThePackagesEntryIsUsedWhenItStartsThisProgram) {
  // The package's entry starts another program: an entry of ours is needed.
  write_entry(kPackageId, tree().other.string() + " %u");
  wait_for_entry(kPackageId, tree().other.string() + " %u");
  ASSERT_EQ(call("register"), "ok: null");
  EXPECT_TRUE(fs::exists(own_entry()));
  EXPECT_EQ(default_handler(), kOwnId);

  // It starts this program, by a name found in PATH that is a link to it: it becomes the
  // default, and the entry of ours goes.
  write_entry(kPackageId, "dovra %u");
  wait_for_entry(kPackageId, "dovra %u");
  const std::string package = read(tree().system_data / "applications" / kPackageId);
  ASSERT_EQ(call("register"), "ok: null");
  EXPECT_FALSE(fs::exists(own_entry()));
  EXPECT_NE(
      read(user_list()).find(fmt::format("[Default Applications]\n{}={}\n", kType, kPackageId)),
      std::string::npos)
      << read(user_list());
  EXPECT_EQ(call("is_registered"), "ok: true");

  ASSERT_EQ(call("unregister"), "ok: null");
  EXPECT_EQ(read(user_list()).find(kType), std::string::npos) << read(user_list());
  EXPECT_EQ(read(tree().system_data / "applications" / kPackageId), package);
}

// A user's mimeapps.list kept with their dotfiles and linked into the config folder stays a link:
// register (GIO replaces the file it writes) and unregister change the linked file, keep its
// permission bits and its other lines, and leave the link in place.
TEST_F(DesktopSchemes, ALinkedListStaysALink) {
  const fs::path dotfiles = tree().root / "home" / "dotfiles";
  fs::create_directories(dotfiles);
  const fs::path linked = dotfiles / "mimeapps.list";
  write(linked, "[Default Applications]\ntext/plain=other.desktop\n");
  fs::permissions(linked, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink("../home/dotfiles/mimeapps.list", user_list());
  const auto still_linked = [&](std::string_view step) {
    EXPECT_TRUE(fs::is_symlink(user_list())) << step;
    EXPECT_EQ(fs::read_symlink(user_list()), "../home/dotfiles/mimeapps.list") << step;
    EXPECT_EQ(fs::status(linked).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << step;
    EXPECT_NE(read(linked).find("text/plain=other.desktop"), std::string::npos) << step;
    EXPECT_EQ(std::distance(fs::directory_iterator(tree().config), fs::directory_iterator()), 1)
        << step;
  };

  ASSERT_EQ(call("register"), "ok: null");
  still_linked("register");
  EXPECT_NE(read(linked).find(fmt::format("{}={}", kType, kOwnId)), std::string::npos)
      << read(linked);
  EXPECT_EQ(call("is_registered"), "ok: true");

  ASSERT_EQ(call("unregister"), "ok: null");
  still_linked("unregister");
  EXPECT_EQ(read(linked).find(kType), std::string::npos) << read(linked);
  EXPECT_EQ(call("is_registered"), "ok: false");
}

TEST_F(DesktopSchemes, AMachineWideDefaultOfOursNeedsTheRightsToRemove) {
  write_entry(kPackageId, "dovra %u");
  const std::string system = fmt::format(
      "[Default Applications]\nx-scheme-handler/other=other.desktop\n{}={}\n", kType, kPackageId);
  write(system_list(), system);
  wait_for_default(kPackageId);
  ASSERT_EQ(call("register"), "ok: null");
  const std::string user = read(user_list());

  EXPECT_EQ(call("unregister"), "error: Permission denied (os error 13)");
  EXPECT_EQ(read(system_list()), system);
  EXPECT_EQ(read(user_list()), user);  // the user's registration stays as it was

  os.admin = true;
  EXPECT_EQ(call("unregister"), "ok: null");
  EXPECT_EQ(read(system_list()), "[Default Applications]\nx-scheme-handler/other=other.desktop\n");
  EXPECT_EQ(read(user_list()).find(kType), std::string::npos) << read(user_list());
}

}  // namespace
}  // namespace dovra::deep_link
