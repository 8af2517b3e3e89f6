// The Windows release end to end under wine. make-release.sh made, on the build machine, the
// releases of two versions of the program: the build's own ("current") and the same program made
// for the next patch version ("next"), each an NSIS installer, an MSI package, their signatures
// and a release document. Here they are installed, updated by the installed program's update
// service against a local update server, and uninstalled, as a user's system would run them.
// Every process is followed from its creation (process_tree.hpp): that is how the tests see the
// installer that the update launched and the program it started again, with their command lines.
#include <windows.h>

#include <knownfolders.h>
#include <msi.h>
#include <shlobj.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/base64/base64.hpp"
#include "tests/packaging/windows/process_tree.hpp"
#include "tests/support/http/test_server.hpp"

namespace dovra::test {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.dovra.desktop";
// The MSI package's upgrade code (packaging/windows/dovra.wxs).
constexpr wchar_t kUpgradeCode[] = L"{C664E1A0-0811-4E38-86BC-616664A61C77}";
constexpr char kMarkerPrefix[] = "__DOVRA_INSTALLER_KIND__";
// What each installer puts into the installation folder.
const std::set<std::wstring> kNsisFiles{L"dovra.exe", L"WebView2Loader.dll", L"uninstall.exe"};
const std::set<std::wstring> kMsiFiles{L"dovra.exe", L"WebView2Loader.dll"};
// The publisher that the test's code-signing certificate names (make_test_certificate.sh: its
// common name; its organisation is another name).
constexpr wchar_t kSigner[] = L"Dovra Test Publisher";

std::wstring widen(std::string_view text) {
  std::wstring out(text.size(), L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::string narrow(std::wstring_view text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A path of the build machine ("/work/...") as a full Windows path ("Z:\work\...").
fs::path windows_path(std::string_view build_path) {
  wchar_t out[MAX_PATH * 2];
  const DWORD n = GetFullPathNameW(widen(build_path).c_str(), MAX_PATH * 2, out, nullptr);
  return fs::path(std::wstring(out, n));
}

fs::path known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) out = path;
  CoTaskMemFree(path);
  return out;
}

fs::path install_dir() {
  return known_folder(FOLDERID_LocalAppData) / L"Programs" / L"Dovra";
}
fs::path installed_program() {
  return install_dir() / L"dovra.exe";
}
fs::path shortcut() {
  return known_folder(FOLDERID_Programs) / L"Dovra.lnk";
}
fs::path temp_dir() {
  wchar_t out[MAX_PATH + 1];
  return fs::path(std::wstring(out, GetTempPathW(MAX_PATH + 1, out)));
}

std::wstring quoted(const fs::path& path) {
  return L"\"" + path.wstring() + L"\"";
}

std::wstring msiexec() {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  return quoted(fs::path(std::wstring(system, n)) / L"msiexec.exe");
}

std::optional<std::wstring> reg_text(const std::wstring& key, const wchar_t* name) {
  wchar_t buffer[2048];
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

std::optional<DWORD> reg_dword(const std::wstring& key, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value,
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

bool key_exists(HKEY root, const std::wstring& key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  RegCloseKey(opened);
  return true;
}

// The fixed part of a program's version resource, "a.b.c.d".
std::string file_version(const fs::path& program) {
  const DWORD size = GetFileVersionInfoSizeW(program.c_str(), nullptr);
  if (size == 0) return "none";
  std::vector<std::uint8_t> data(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoW(program.c_str(), 0, size, data.data()) ||
      !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length)) {
    return "none";
  }
  return fmt::format("{}.{}.{}.{}", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                     HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
}

// The CompanyName of a file's version resource, in its first language; nothing when it has none.
std::optional<std::wstring> company_name(const fs::path& file) {
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), nullptr);
  if (size == 0) return std::nullopt;
  std::vector<std::uint8_t> data(size);
  struct Translation {
    WORD language;
    WORD code_page;
  }* translations = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data()) ||
      !VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translations), &length) ||
      length < sizeof *translations) {
    return std::nullopt;
  }
  const std::wstring path = widen(fmt::format("\\StringFileInfo\\{:04x}{:04x}\\CompanyName",
                                              translations->language, translations->code_page));
  wchar_t* text = nullptr;
  if (!VerQueryValueW(data.data(), path.c_str(), reinterpret_cast<void**>(&text), &length)) {
    return std::nullopt;
  }
  return std::wstring(text);
}

// The installer kind code in a program's marker.
std::string marker_code(const fs::path& program) {
  const std::string bytes = read_file(program);
  const auto at = bytes.find(kMarkerPrefix);
  return at == std::string::npos ? "none" : bytes.substr(at + sizeof kMarkerPrefix - 1, 3);
}

std::set<std::wstring> files_in(const fs::path& folder) {
  std::set<std::wstring> out;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    out.insert(entry.path().filename().wstring());
  }
  return out;
}

std::string listed(const std::set<std::wstring>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : " ") + narrow(name);
  return out;
}

// The product codes of installed MSI packages of Dovra.
std::vector<std::wstring> msi_products() {
  std::vector<std::wstring> out;
  wchar_t product[39];
  for (DWORD i = 0; MsiEnumRelatedProductsW(kUpgradeCode, 0, i, product) == ERROR_SUCCESS; ++i) {
    out.emplace_back(product);
  }
  return out;
}

// The releases make-release.sh made at build time.
struct Release {
  std::string version;
  fs::path folder;

  static Release current() { return {DOVRA_CURRENT_VERSION, release_folder("current")}; }
  static Release next() { return {DOVRA_NEXT_VERSION, release_folder("next")}; }
  static fs::path release_folder(const char* name) { return windows_path(DOVRA_RELEASES) / name; }

  std::string nsis_name() const { return "Dovra-" + version + "-x86_64-setup.exe"; }
  std::string msi_name() const { return "Dovra-" + version + "-x86_64.msi"; }
  fs::path nsis() const { return folder / nsis_name(); }
  fs::path msi() const { return folder / msi_name(); }
  std::string document() const { return read_file(folder / "release.json"); }
};

// Ends with nothing of Dovra installed: uninstalls what an earlier run left and removes the rest.
void remove_installations() {
  if (auto quiet = reg_text(kUninstallKey, L"QuietUninstallString")) run_process_tree(*quiet);
  for (const auto& product : msi_products()) {
    run_process_tree(msiexec() + L" /x " + product + L" /qn");
  }
  std::error_code ignored;
  // Now and then wine still holds the emptied folder for a moment after the uninstaller has
  // ended (seen under load): it is removed once let go.
  for (int attempt = 0; attempt < 50 && fs::exists(install_dir()); ++attempt) {
    if (attempt > 0) Sleep(100);
    fs::remove_all(install_dir(), ignored);
  }
  fs::remove(shortcut(), ignored);
  RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);
  ASSERT_FALSE(fs::exists(install_dir())) << "left: " << listed(files_in(install_dir()));
  ASSERT_TRUE(msi_products().empty());
}

// Runs an installer or uninstaller command line; fails the test when the tree did not end or the
// first process did not end with 0.
ProcessTree run_installer(const std::wstring& command_line) {
  ProcessTree tree = run_process_tree(command_line);
  EXPECT_EQ(tree.failure, "");
  EXPECT_FALSE(tree.timed_out) << narrow(command_line);
  if (!tree.processes.empty()) {
    EXPECT_EQ(tree.processes.front().exit_code, 0u) << narrow(command_line);
  }
  return tree;
}

// The program the installer started: dovra.exe of the installation, which under wine ends with
// status 101 at its window (no web view runtime). Nothing when none was started.
std::optional<StartedProcess> relaunched(const ProcessTree& tree, std::size_t skip = 0) {
  std::vector<const StartedProcess*> found = tree.named(L"dovra.exe");
  if (found.size() <= skip) return std::nullopt;
  EXPECT_EQ(found.size(), skip + 1) << "the program was started more than once";
  const StartedProcess& program = *found[skip];
  std::error_code error;
  EXPECT_TRUE(fs::equivalent(program.image, installed_program(), error)) << narrow(program.image);
  EXPECT_EQ(program.exit_code, 101u);
  return program;
}

// A local update server: the release document of `release` at the program's check path for the
// current version, with its download addresses pointed at this server, and the installers under
// /files/<version>/; with `tamper`, one byte of each installer is changed.
class UpdateServer {
 public:
  explicit UpdateServer(const Release& release, bool tamper = false) {
    auto started = TestServer::start([this](const Request& request) { return reply(request); });
    EXPECT_TRUE(started) << started.error();
    if (!started) return;
    server_ = std::move(*started);
    std::string document = release.document();
    const std::string base = DOVRA_BASE_URL;
    const std::string served = server_->url("/files");
    for (auto at = document.find(base); at != std::string::npos;
         at = document.find(base, at + served.size())) {
      document.replace(at, base.size(), served);
    }
    routes_["/api/update/windows/" + Release::current().version] = document;
    for (const auto& [name, path] : {std::pair{release.nsis_name(), release.nsis()},
                                     std::pair{release.msi_name(), release.msi()}}) {
      std::string bytes = read_file(path);
      if (tamper) bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
      routes_["/files/" + release.version + "/" + name] = std::move(bytes);
    }
  }

  std::string endpoint() const {
    return server_ ? server_->url("/api/update/{{target}}/{{current_version}}") : "";
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    if (server_) {
      for (const auto& request : server_->requests()) out.push_back(request.target);
    }
    return out;
  }

 private:
  Reply reply(const Request& request) const {
    auto it = routes_.find(request.target);
    if (it == routes_.end()) return Reply::text("not here", 404);
    return Reply{.chunks = {it->second}};
  }

  std::map<std::string, std::string> routes_;
  std::unique_ptr<TestServer> server_;
};

// Points the update client (update_client.cpp) at the server; the processes it starts inherit
// the variables, which change nothing for them.
void use_server(const UpdateServer& server) {
  const std::string pubkey = read_file(windows_path(DOVRA_RELEASES) / "key.pub");
  const std::string encoded = base64::encode(
      std::span(reinterpret_cast<const std::uint8_t*>(pubkey.data()), pubkey.size()));
  SetEnvironmentVariableW(L"DOVRA_UPDATE_ENDPOINT", widen(server.endpoint()).c_str());
  SetEnvironmentVariableW(L"DOVRA_UPDATE_PUBKEY", widen(encoded).c_str());
}

fs::path update_client(const char* kind) {
  return windows_path(DOVRA_RELEASES) / fmt::format("update-client-{}.exe", kind);
}

// The working folders of launches of `version` in the temporary folder.
std::set<std::wstring> working_folders(const std::string& version) {
  std::set<std::wstring> out;
  for (const auto& name : files_in(temp_dir())) {
    if (name.starts_with(widen("Dovra-" + version + "-updater-"))) out.insert(name);
  }
  return out;
}

// Answers, from a thread of its own, the first dialog whose text holds `text`: presses `button`
// in it (as a user would click it) and keeps the whole text. With `keep_pressing`, every such
// dialog is answered again whenever that button is enabled (a wizard's pages, one after the
// other) until the answer is destroyed.
class MessageBoxAnswer {
 public:
  MessageBoxAnswer(std::wstring text, int button, bool keep_pressing = false)
      : text_(std::move(text)),
        button_(button),
        keep_pressing_(keep_pressing),
        thread_([this] { watch(); }) {}
  ~MessageBoxAnswer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  MessageBoxAnswer(const MessageBoxAnswer&) = delete;
  MessageBoxAnswer& operator=(const MessageBoxAnswer&) = delete;

  // The text of the box that was answered; empty when none was seen.
  std::wstring seen() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  void watch() {
    while (!stop_ && (keep_pressing_ || seen_.empty())) {
      EnumWindows(
          [](HWND window, LPARAM self) -> BOOL {
            return reinterpret_cast<MessageBoxAnswer*>(self)->offer(window);
          },
          reinterpret_cast<LPARAM>(this));
      Sleep(keep_pressing_ ? 300 : 100);
    }
  }

  // The texts of a window's children (a message box's text is a static control).
  static std::wstring child_texts(HWND window) {
    std::wstring texts;
    EnumChildWindows(
        window,
        [](HWND child, LPARAM out) -> BOOL {
          wchar_t text[2048];
          const int n = GetWindowTextW(child, text, 2048);
          reinterpret_cast<std::wstring*>(out)->append(text, n).append(L"\n");
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&texts));
    return texts;
  }

  BOOL offer(HWND window) {
    wchar_t class_name[64];
    if (!IsWindowVisible(window) || GetClassNameW(window, class_name, 64) == 0 ||
        std::wstring_view(class_name) != L"#32770") {
      return TRUE;
    }
    const std::wstring texts = child_texts(window);
    if (texts.find(text_) == std::wstring::npos) return TRUE;
    if (keep_pressing_) {
      const HWND pressed = GetDlgItem(window, button_);
      if (!pressed || !IsWindowEnabled(pressed)) return TRUE;
    }
    if (seen_.empty()) seen_ = texts;
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(button_, BN_CLICKED), 0);
    return keep_pressing_ ? TRUE : FALSE;
  }

  std::wstring text_;
  int button_;
  bool keep_pressing_;
  std::atomic<bool> stop_{false};
  std::wstring seen_;
  std::thread thread_;
};

// ---- the release document --------------------------------------------------------------------

TEST(WindowsRelease, TheReleaseDocumentNamesBothInstallers) {
  const Release next = Release::next();
  const auto document = nlohmann::json::parse(next.document());
  EXPECT_EQ(document["version"], next.version);
  EXPECT_EQ(document["notes"], "Dovra " + next.version + ": notes with \"quotes\"");
  EXPECT_EQ(document["pub_date"], "2026-12-01T10:00:00Z");
  const auto& platforms = document["platforms"];
  ASSERT_EQ(platforms.size(), 3u) << platforms.dump();
  const std::string base = std::string(DOVRA_BASE_URL) + "/" + next.version + "/";
  EXPECT_EQ(platforms["windows-x86_64-nsis"]["url"], base + next.nsis_name());
  EXPECT_EQ(platforms["windows-x86_64-msi"]["url"], base + next.msi_name());
  // A program whose marker names no kind gets the NSIS installer.
  EXPECT_EQ(platforms["windows-x86_64"], platforms["windows-x86_64-nsis"]);
  for (const char* key : {"windows-x86_64-nsis", "windows-x86_64-msi"}) {
    const auto signature = base64::decode(platforms[key]["signature"].get<std::string>());
    ASSERT_TRUE(signature) << key;
    const std::string text(signature->begin(), signature->end());
    EXPECT_TRUE(text.starts_with("untrusted comment: ")) << text;
    EXPECT_NE(text.find("trusted comment: Dovra " + next.version + " Dovra-"), std::string::npos)
        << text;
  }
}

// The NSIS installer's own version resource names the publisher as its signature does (the
// certificate's common name).
TEST(WindowsRelease, TheInstallerNamesTheCertificatesPublisher) {
  EXPECT_EQ(company_name(Release::current().nsis()), kSigner);
}

// ---- NSIS: the switches ----------------------------------------------------------------------

enum class Before {
  kNothing,         // no installation
  kInstalled,       // the current version installed with "/S"
  kShortcutMoved,   // installed, and the user moved the Start-menu shortcut into a folder
  kProgramRunning,  // installed, and a Dovra of the installation folder running
};

TEST(WindowsReleaseNsis, Switches) {
  const Release current = Release::current();
  const Release next = Release::next();
  const fs::path moved = shortcut().parent_path() / L"Tools" / L"Dovra.lnk";
  const struct {
    const char* name;
    Before before;
    std::wstring switches;
    std::optional<std::vector<std::wstring>> started_with;  // nothing: the program not started
    bool shortcut_at_default;
  } cases[] = {
      {"silent install", Before::kNothing, L"/S", std::nullopt, true},
      {"silent, run", Before::kNothing, L"/S /R", std::vector<std::wstring>{}, true},
      {"passive, run", Before::kNothing, L"/P /R", std::vector<std::wstring>{}, true},
      {"update, run with arguments", Before::kShortcutMoved,
       L"/S /R /UPDATE /ARGS --flag \"two words\" \"C:\\my dir\\\\\" dovra://open?x=1",
       std::vector<std::wstring>{L"--flag", L"two words", L"C:\\my dir\\", L"dovra://open?x=1"},
       false},
      {"update, switches after /ARGS are the program's", Before::kInstalled,
       L"/S /UPDATE /ARGS /R \"/R\"", std::nullopt, true},
      {"update while Dovra runs", Before::kProgramRunning, L"/S /UPDATE", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_installations();
    std::error_code ignored;
    fs::remove_all(moved.parent_path(), ignored);
    PROCESS_INFORMATION running{};
    if (c.before != Before::kNothing) {
      run_installer(quoted(current.nsis()) + L" /S");
      ASSERT_EQ(file_version(installed_program()), current.version + ".0");
    }
    if (c.before == Before::kShortcutMoved) {
      fs::create_directories(moved.parent_path());
      fs::rename(shortcut(), moved);
    }
    if (c.before == Before::kProgramRunning) {
      // A program that keeps running, in the place of the installed one.
      fs::copy_file(windows_path(DOVRA_IDLE_PROGRAM), installed_program(),
                    fs::copy_options::overwrite_existing);
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      std::wstring command = quoted(installed_program());
      ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &running));
    }

    const ProcessTree tree = run_installer(quoted(next.nsis()) + L" " + c.switches);

    const auto program = relaunched(tree);
    EXPECT_EQ(program.has_value(), c.started_with.has_value());
    if (program && c.started_with) {
      EXPECT_EQ(arguments_of(program->command_line), *c.started_with)
          << narrow(program->command_line);
    }
    if (running.hProcess) {
      // Ended by the installer before it replaced the program.
      EXPECT_EQ(WaitForSingleObject(running.hProcess, 0), WAIT_OBJECT_0);
      DWORD status = 0;
      GetExitCodeProcess(running.hProcess, &status);
      EXPECT_EQ(status, 1u);
      TerminateProcess(running.hProcess, 9);
      CloseHandle(running.hProcess);
      CloseHandle(running.hThread);
    }
    EXPECT_EQ(files_in(install_dir()), kNsisFiles);
    EXPECT_EQ(file_version(installed_program()), next.version + ".0");
    EXPECT_EQ(marker_code(installed_program()), "NSS");
    EXPECT_EQ(fs::exists(shortcut()), c.shortcut_at_default);
    if (c.before == Before::kShortcutMoved) {
      EXPECT_TRUE(fs::exists(moved));
    }
    EXPECT_EQ(reg_text(kUninstallKey, L"DisplayVersion"), widen(next.version));
  }
  std::error_code ignored;
  fs::remove_all(moved.parent_path(), ignored);
}

// ---- the update loop -------------------------------------------------------------------------

// The figures of one loop, printed for the record.
void report_timing(const char* kind, const ProcessTree& tree, const StartedProcess& program) {
  const auto& client = tree.processes.front();
  const auto figure = fmt::format(
      "{}: update client started at {} ms, ended at {} ms; program "
      "started again at {} ms ({} ms after the client's start)",
      kind, client.started.count(), client.ended.count(), program.started.count(),
      (program.started - client.started).count());
  std::printf("%s\n", figure.c_str());
  ::testing::Test::RecordProperty(std::string(kind) + "_relaunch_ms",
                                  static_cast<int>((program.started - client.started).count()));
}

TEST(WindowsReleaseLoop, NsisInstallUpdateRelaunchUninstall) {
  const Release current = Release::current();
  const Release next = Release::next();
  remove_installations();

  // The current version, installed silently.
  run_installer(quoted(current.nsis()) + L" /S");
  ASSERT_EQ(file_version(installed_program()), current.version + ".0");
  EXPECT_EQ(marker_code(installed_program()), "NSS");
  EXPECT_EQ(files_in(install_dir()), kNsisFiles);
  EXPECT_TRUE(fs::exists(shortcut()));
  const std::wstring folder = install_dir().wstring();
  EXPECT_EQ(reg_text(kUninstallKey, L"DisplayName"), L"Dovra");
  EXPECT_EQ(reg_text(kUninstallKey, L"DisplayVersion"), widen(current.version));
  // The publisher Windows shows: the certificate's name (its common name), as its prompts do.
  EXPECT_EQ(reg_text(kUninstallKey, L"Publisher"), kSigner);
  EXPECT_EQ(reg_text(kUninstallKey, L"Comments"), std::wstring(L"Signed by ") + kSigner);
  EXPECT_EQ(reg_text(kUninstallKey, L"DisplayIcon"), folder + L"\\dovra.exe,0");
  EXPECT_EQ(reg_text(kUninstallKey, L"InstallLocation"), folder);
  EXPECT_EQ(reg_text(kUninstallKey, L"UninstallString"), L"\"" + folder + L"\\uninstall.exe\"");
  EXPECT_EQ(reg_text(kUninstallKey, L"QuietUninstallString"),
            L"\"" + folder + L"\\uninstall.exe\" /S");
  EXPECT_GT(reg_dword(kUninstallKey, L"EstimatedSize").value_or(0), 0u);

  // The installed program's update service, reporting the current version, finds the next one.
  fs::copy_file(update_client("nsis"), installed_program(), fs::copy_options::overwrite_existing);
  UpdateServer server(next);
  use_server(server);
  const ProcessTree tree =
      run_process_tree(quoted(installed_program()) + L" dovra://open/x --flag");
  ASSERT_FALSE(tree.timed_out);
  ASSERT_FALSE(tree.processes.empty());
  EXPECT_EQ(tree.processes.front().exit_code, 0u) << "the update client did not launch";
  EXPECT_EQ(server.paths(),
            (std::vector<std::string>{"/api/update/windows/" + current.version,
                                      "/files/" + next.version + "/" + next.nsis_name()}));
  const auto installers = tree.named(widen("Dovra-" + next.version + "-installer.exe"));
  ASSERT_EQ(installers.size(), 1u);
  EXPECT_TRUE(
      installers[0]->command_line.ends_with(L"\" /P /R /UPDATE /ARGS \"dovra://open/x\" --flag"))
      << narrow(installers[0]->command_line);
  EXPECT_EQ(installers[0]->exit_code, 0u);
  // The client itself is the first dovra.exe; the second is the new program.
  const auto program = relaunched(tree, 1);
  ASSERT_TRUE(program) << "the installer did not start the program again";
  EXPECT_EQ(arguments_of(program->command_line),
            (std::vector<std::wstring>{L"dovra://open/x", L"--flag"}));
  EXPECT_GT(program->started, installers[0]->started);
  report_timing("nsis", tree, *program);
  EXPECT_EQ(file_version(installed_program()), next.version + ".0");
  EXPECT_EQ(marker_code(installed_program()), "NSS");
  EXPECT_EQ(reg_text(kUninstallKey, L"DisplayVersion"), widen(next.version));

  // Uninstalled as the installed-programs list does it; a dovra: link registration that points
  // at this installation goes too.
  const std::wstring link_key = L"Software\\Classes\\dovra";
  const std::wstring command = L"\"" + folder + L"\\dovra.exe\" \"%1\"";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, (link_key + L"\\shell\\open\\command").c_str(),
                            nullptr, REG_SZ, command.c_str(),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  const auto quiet = reg_text(kUninstallKey, L"QuietUninstallString");
  ASSERT_TRUE(quiet);
  run_installer(*quiet);
  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_FALSE(fs::exists(shortcut()));
  EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, kUninstallKey));
  EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, link_key));
}

TEST(WindowsReleaseLoop, MsiInstallUpdateRelaunchUninstall) {
  const Release current = Release::current();
  const Release next = Release::next();
  remove_installations();

  run_installer(msiexec() + L" /i " + quoted(current.msi()) + L" /qn");
  ASSERT_EQ(file_version(installed_program()), current.version + ".0");
  EXPECT_EQ(marker_code(installed_program()), "MSI");
  EXPECT_EQ(files_in(install_dir()), kMsiFiles);
  EXPECT_TRUE(fs::exists(shortcut()));
  auto products = msi_products();
  ASSERT_EQ(products.size(), 1u);
  const std::wstring old_product = products[0];

  fs::copy_file(update_client("msi"), installed_program(), fs::copy_options::overwrite_existing);
  UpdateServer server(next);
  use_server(server);
  const ProcessTree tree =
      run_process_tree(quoted(installed_program()) + L" dovra://open/x --flag");
  ASSERT_FALSE(tree.timed_out);
  ASSERT_FALSE(tree.processes.empty());
  EXPECT_EQ(tree.processes.front().exit_code, 0u) << "the update client did not launch";
  EXPECT_EQ(server.paths(),
            (std::vector<std::string>{"/api/update/windows/" + current.version,
                                      "/files/" + next.version + "/" + next.msi_name()}));
  const auto msiexecs = tree.named(L"msiexec.exe");
  ASSERT_FALSE(msiexecs.empty());
  const std::wstring& launched = msiexecs[0]->command_line;
  EXPECT_NE(launched.find(widen("-installer.msi\" /passive /promptrestart AUTOLAUNCHAPP=True "
                                "LAUNCHAPPARGS=\"dovra://open/x --flag\"")),
            std::wstring::npos)
      << narrow(launched);
  const auto program = relaunched(tree, 1);
  ASSERT_TRUE(program) << "the package did not start the program again";
  EXPECT_EQ(arguments_of(program->command_line),
            (std::vector<std::wstring>{L"dovra://open/x", L"--flag"}));
  report_timing("msi", tree, *program);
  EXPECT_EQ(file_version(installed_program()), next.version + ".0");
  EXPECT_EQ(marker_code(installed_program()), "MSI");
  EXPECT_TRUE(fs::exists(shortcut()));
  // The major upgrade replaced the older product.
  products = msi_products();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_NE(products[0], old_product);
  wchar_t version[64];
  DWORD size = 64;
  ASSERT_EQ(MsiGetProductInfoW(products[0].c_str(), INSTALLPROPERTY_VERSIONSTRING, version, &size),
            static_cast<UINT>(ERROR_SUCCESS));
  EXPECT_EQ(std::wstring(version), widen(next.version));
  // The publisher (the package's Manufacturer): the certificate's name.
  wchar_t publisher[256];
  size = 256;
  ASSERT_EQ(MsiGetProductInfoW(products[0].c_str(), INSTALLPROPERTY_PUBLISHER, publisher, &size),
            static_cast<UINT>(ERROR_SUCCESS));
  EXPECT_EQ(std::wstring(publisher), kSigner);

  // Uninstalled, the dovra: link registration that the program made goes too.
  const std::wstring link_key = L"Software\\Classes\\dovra";
  const std::wstring command = L"\"" + install_dir().wstring() + L"\\dovra.exe\" \"%1\"";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, (link_key + L"\\shell\\open\\command").c_str(),
                            nullptr, REG_SZ, command.c_str(),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  run_installer(msiexec() + L" /x " + products[0] + L" /qn");
  EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, link_key));
  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_FALSE(fs::exists(shortcut()));
  EXPECT_TRUE(msi_products().empty());
  const std::wstring uninstall_entry =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + products[0];
  EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, uninstall_entry));
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, uninstall_entry));
  EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, L"Software\\dovra\\Dovra"));
}

// The next version's MSI package, made to fail (failing-update.msi, make_failing_update.sh).
fs::path failing_update() {
  return windows_path(DOVRA_RELEASES) / L"failing-update.msi";
}

// An update that fails leaves the old version installed, and it still starts. The failing package
// stops between InstallValidate and InstallInitialize: the old version must not have been removed
// by then (wine runs the removal at once where it is sequenced and rolls nothing back, so the
// rollback of a later failure cannot be shown here; the tables are checked by make-release.sh).
TEST(WindowsReleaseLoop, AFailedMsiUpdateLeavesTheOldVersion) {
  const Release current = Release::current();
  remove_installations();
  run_installer(msiexec() + L" /i " + quoted(current.msi()) + L" /qn");
  const auto before = msi_products();
  ASSERT_EQ(before.size(), 1u);

  // The progress window shows the failure in a message box, which the user closes.
  MessageBoxAnswer close(L"This update fails on purpose (test).", IDOK);
  const ProcessTree update = run_process_tree(
      msiexec() + L" /i " + quoted(failing_update()) + L" /passive", std::chrono::seconds(120));
  EXPECT_NE(close.seen(), L"") << "no failure was shown";
  ASSERT_FALSE(update.timed_out);
  ASSERT_FALSE(update.processes.empty());
  EXPECT_NE(update.processes.front().exit_code, 0u) << "the failing update succeeded";

  EXPECT_EQ(msi_products(), before);
  EXPECT_EQ(file_version(installed_program()), current.version + ".0");
  EXPECT_EQ(marker_code(installed_program()), "MSI");
  EXPECT_EQ(files_in(install_dir()), kMsiFiles);
  EXPECT_TRUE(fs::exists(shortcut()));
  // It starts: under wine it reaches its window and ends there with 101 (no web view runtime).
  const ProcessTree started = run_process_tree(quoted(installed_program()));
  ASSERT_FALSE(started.processes.empty());
  EXPECT_EQ(started.processes.front().exit_code, 101u);
  remove_installations();
}

// One installation at a time: each installer refuses to install beside the other kind, and the
// installation there stays as it was.
TEST(WindowsReleaseLoop, EachInstallerRefusesAnInstallationOfTheOtherKind) {
  const Release current = Release::current();
  const Release next = Release::next();
  const struct {
    const char* name;
    std::wstring first;
    std::wstring second;
    std::set<std::wstring> files;
    std::string marker;
  } cases[] = {
      {"the MSI package over the NSIS installer's", quoted(current.nsis()) + L" /S",
       msiexec() + L" /i " + quoted(next.msi()) + L" /qn", kNsisFiles, "NSS"},
      {"the NSIS installer over the MSI package's",
       msiexec() + L" /i " + quoted(current.msi()) + L" /qn", quoted(next.nsis()) + L" /S",
       kMsiFiles, "MSI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_installations();
    run_installer(c.first);
    const auto products = msi_products();
    const ProcessTree tree = run_process_tree(c.second);
    ASSERT_FALSE(tree.timed_out);
    ASSERT_FALSE(tree.processes.empty());
    EXPECT_NE(tree.processes.front().exit_code, 0u) << "installed beside the other kind";
    EXPECT_EQ(files_in(install_dir()), c.files);
    EXPECT_EQ(file_version(installed_program()), current.version + ".0");
    EXPECT_EQ(marker_code(installed_program()), c.marker);
    EXPECT_EQ(msi_products(), products);
    EXPECT_EQ(key_exists(HKEY_CURRENT_USER, kUninstallKey), c.marker == "NSS");
  }
  remove_installations();
}

TEST(WindowsReleaseLoop, TamperedInstallerIsNeverStarted) {
  const Release next = Release::next();
  UpdateServer server(next, /*tamper=*/true);
  use_server(server);
  const auto folders_before = working_folders(next.version);
  const fs::path output = temp_dir() / L"dovra-tampered-update.txt";
  const ProcessTree tree =
      run_process_tree(quoted(update_client("nsis")), std::chrono::seconds(240), output);
  ASSERT_FALSE(tree.timed_out);
  // The client alone.
  ASSERT_EQ(tree.processes.size(), 1u);
  EXPECT_EQ(tree.processes[0].exit_code, 3u);
  EXPECT_EQ(server.paths().size(), 2u) << "the package was not downloaded";
  const std::string printed = read_file(output);
  EXPECT_NE(printed.find("download_and_install: error: \"The signature verification failed\""),
            std::string::npos)
      << printed;
  EXPECT_EQ(working_folders(next.version), folders_before);
  std::error_code ignored;
  fs::remove(output, ignored);
}

// ---- the WebView2 runtime at install time ----------------------------------------------------

// Where the runtime's updater registers it: its "pv" value under this key, per machine (in either
// registry view) or per user.
constexpr wchar_t kRuntimeKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr char kRuntimeMissing[] =
    "Dovra needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer; "
    "you can get it from https://developer.microsoft.com/microsoft-edge/webview2/.";

struct RegistryPlace {
  HKEY root;
  REGSAM view;
};
const RegistryPlace kMachine{HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY};
const RegistryPlace kMachine32{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY};
const RegistryPlace kUser{HKEY_CURRENT_USER, 0};

void remove_runtime_registrations() {
  for (const auto& place : {kMachine, kMachine32, kUser}) {
    RegDeleteKeyExW(place.root, kRuntimeKey, place.view, 0);
  }
}

// A stand-in for the runtime's registration, with the given version; removed at the end.
class RuntimeRegistration {
 public:
  RuntimeRegistration(const RegistryPlace& place, const std::wstring& version) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(place.root, kRuntimeKey, 0, nullptr, 0, KEY_WRITE | place.view,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (!key) return;
    EXPECT_EQ(RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                             static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  ~RuntimeRegistration() { remove_runtime_registrations(); }
  RuntimeRegistration(const RuntimeRegistration&) = delete;
  RuntimeRegistration& operator=(const RuntimeRegistration&) = delete;
};

// Silent installations go on without the runtime; their logs (the NSIS installer's
// %TEMP%\Dovra-install.log, msiexec's /l*v log) carry the sentence only when it is missing.
TEST(WindowsReleaseRuntime, SilentInstallationsNoteAMissingRuntimeInTheirLogs) {
  const Release current = Release::current();
  const fs::path nsis_log = temp_dir() / L"Dovra-install.log";
  const fs::path msi_log = temp_dir() / L"dovra-runtime-test-msi.log";
  const struct {
    const char* name;
    std::optional<RegistryPlace> place;
    std::wstring version;
    bool missing;
  } cases[] = {
      {"no registration", std::nullopt, L"", true},
      {"per machine", kMachine, L"120.0.2210.91", false},
      {"per machine, 32-bit registry view", kMachine32, L"120.0.2210.91", false},
      {"per user", kUser, L"120.0.2210.91", false},
      {"registered as 0.0.0.0", kMachine, L"0.0.0.0", true},
      {"registered as 0.0.0.0, 32-bit registry view", kMachine32, L"0.0.0.0", true},
      {"registered as 0.0.0.0, per user", kUser, L"0.0.0.0", true},
      {"an empty version", kMachine, L"", true},
      {"an empty version, 32-bit registry view", kMachine32, L"", true},
      {"an empty version, per user", kUser, L"", true},
  };
  remove_runtime_registrations();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RuntimeRegistration> registration;
    if (c.place) registration.emplace(*c.place, c.version);

    remove_installations();
    std::error_code ignored;
    fs::remove(nsis_log, ignored);
    run_installer(quoted(current.nsis()) + L" /S");
    EXPECT_EQ(files_in(install_dir()), kNsisFiles);
    const std::string nsis_logged = read_file(nsis_log);
    EXPECT_EQ(nsis_logged.find(kRuntimeMissing) != std::string::npos, c.missing) << nsis_logged;

    remove_installations();
    fs::remove(msi_log, ignored);
    run_installer(msiexec() + L" /i " + quoted(current.msi()) + L" /qn /l*v " + quoted(msi_log));
    EXPECT_EQ(files_in(install_dir()), kMsiFiles);
    const std::string msi_logged = read_file(msi_log);
    EXPECT_FALSE(msi_logged.empty());
    EXPECT_EQ(msi_logged.find(kRuntimeMissing) != std::string::npos, c.missing);
  }
  remove_installations();
  std::error_code ignored;
  fs::remove(nsis_log, ignored);
  fs::remove(msi_log, ignored);
}

// Without the runtime, an interactive installation asks (NSIS: Yes/No) or stops with the sentence
// and the property that lets an administrator install anyway (the MSI package's launch
// condition). No, or the refusal, installs nothing; Yes (the installer's pages then clicked
// through, each with its default button), or the property, installs.
TEST(WindowsReleaseRuntime, InteractiveInstallationsWithoutTheRuntime) {
  const Release current = Release::current();
  const std::wstring sentence = widen(kRuntimeMissing);
  const struct {
    const char* name;
    std::wstring command_line;
    std::optional<std::wstring> question;  // a text of the box, which is answered
    int answer;
    bool installed;
    bool pages = false;  // the NSIS installer's pages follow
  } cases[] = {
      {"NSIS, answered No", quoted(current.nsis()), L"Install Dovra anyway?", IDNO, false},
      {"NSIS, answered Yes", quoted(current.nsis()), L"Install Dovra anyway?", IDYES, true, true},
      {"MSI, full interface", msiexec() + L" /i " + quoted(current.msi()),
       L"To install Dovra anyway, run msiexec with INSTALL_WITHOUT_WEBVIEW2=1.", IDOK, false},
      {"MSI, full interface, INSTALL_WITHOUT_WEBVIEW2=1",
       msiexec() + L" /i " + quoted(current.msi()) + L" INSTALL_WITHOUT_WEBVIEW2=1", std::nullopt,
       0, true},
  };
  remove_runtime_registrations();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_installations();
    MessageBoxAnswer answer(c.question.value_or(L"\x01never"), c.answer);
    // The installer's window shows its branding text, "Dovra <version>", on every page.
    MessageBoxAnswer pages(c.pages ? widen("Dovra " + current.version) : L"\x01never", IDOK,
                           /*keep_pressing=*/true);
    const ProcessTree tree = run_process_tree(c.command_line, std::chrono::seconds(120));
    const std::wstring seen = answer.seen();
    EXPECT_EQ(pages.seen().empty(), !c.pages);
    ASSERT_FALSE(tree.timed_out) << "no answer was given: " << narrow(seen);
    ASSERT_FALSE(tree.processes.empty());
    if (c.question) {
      EXPECT_NE(seen.find(sentence), std::wstring::npos) << narrow(seen);
    }
    EXPECT_EQ(tree.processes.front().exit_code == 0, c.installed);
    EXPECT_EQ(fs::exists(installed_program()), c.installed);
  }
  remove_installations();
}

}  // namespace
}  // namespace dovra::test
