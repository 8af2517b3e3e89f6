// dovra.exe end to end under wine on the stand-in's engine (webview2_standin/README.md, "The
// engine"): the shipped program through the real loader, its web view a real Chromium page. One
// table: each row starts the program, waits for its page, runs a script in it and compares the
// script's answer; then the window is closed and the program must end with status 0. The picture
// is checked on the wine desktop itself.
#include <winsock2.h>  // before windows.h

#include <windows.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/services/updater/channel_download.hpp"
#include "tests/shell/win32/piped_program.hpp"
#include "tests/shell/win32/standin_client.hpp"
#include "tests/support/http/test_server.hpp"

namespace dovra::testing {
namespace {

constexpr const char* kAssetPage = "http://dovra-asset.localhost/index.html";
constexpr const char* kWebApp = "https://dovra.app/";
// Another site, served from loopback too. (A page the engine answered, as the shell's own are,
// may not frame a loopback address in Chromium: its local network access checks block it.)
constexpr const char* kElsewhere = "https://elsewhere.test";
constexpr const char* kWebAppPage =
    "<!DOCTYPE html><html><head><title>Web application</title></head>"
    "<body>the web application</body></html>";
// A page of another site in a frame: it calls the bridge and tells its parent the answer.
constexpr const char* kFramePage = R"(<!DOCTYPE html><html><body><script>
const tell = (r) => parent.postMessage(JSON.stringify(r), "*");
if (!window.__DOVRA_BRIDGE__) tell({err: "no bridge"});
else window.__DOVRA_BRIDGE__.invoke("plugin:window|title").then((v) => tell({ok: v}), (e) => tell({err: e}));
</script></body></html>)";

// The loopback server behind the web application: "/frame" is the page above, "/file" a file to
// download, "/api/update/..." and "/package" the update server of channel_download.hpp, anything
// else the web application's page.
dovra::test::Reply serve_loopback(const dovra::test::Request& request) {
  if (request.target == "/frame") return dovra::test::Reply::text(kFramePage);
  if (request.target.starts_with("/api/update/") || request.target == "/package") {
    return dovra::test::unsigned_release(request);
  }
  if (request.target == "/file") {
    auto file = dovra::test::Reply::text("a report\n");
    file.headers = {{"Content-Type", "application/octet-stream"},
                    {"Content-Disposition", "attachment; filename=\"report.txt\""}};
    return file;
  }
  return dovra::test::Reply::text(kWebAppPage);
}

// Helpers every script starts with, as the Linux table's.
constexpr const char* kPrelude = R"(
const bridge = window.__DOVRA_BRIDGE__;
const settle = (p) => p.then((v) => ({ok: v}), (e) => ({err: e}));
const within = (ms, p) => Promise.race([p, new Promise((r) => setTimeout(() => r("no answer"), ms))]);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
)";

// `text` with every `name` in it replaced by `value`.
std::string substitute(std::string text, std::string_view name, const std::string& value) {
  for (auto at = text.find(name); at != std::string::npos;
       at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
  return text;
}

// One line to the engine (DOVRA_WV2_ENGINE): attaches the test's listener, gives the address the
// program's stand-in is to connect to.
std::optional<std::string> attach(const StandinLink& link, const Json& options) {
  const char* engine = std::getenv("DOVRA_WV2_ENGINE");
  if (engine == nullptr) return std::nullopt;
  const std::string address = engine;
  const auto colon = address.rfind(':');
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
  if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return std::nullopt;
  }
  Json request = options;
  request["attach"] = link.address();
  const std::string line = request.dump() + "\n";
  send(s, line.data(), static_cast<int>(line.size()), 0);
  std::string answer;
  char buffer[512];
  for (int n;
       answer.find('\n') == std::string::npos && (n = recv(s, buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  closesocket(s);
  const Json reply = Json::parse(answer, nullptr, false);
  if (!reply.contains("standin")) return std::nullopt;
  return reply["standin"].get<std::string>();
}

// The colour of a point of the wine desktop, as the user would see it.
COLORREF screen_pixel(POINT at) {
  HDC screen = GetDC(nullptr);
  const COLORREF colour = GetPixel(screen, at.x, at.y);
  ReleaseDC(nullptr, screen);
  return colour;
}

bool close_to(COLORREF colour, int r, int g, int b) {
  return std::abs(GetRValue(colour) - r) <= 6 && std::abs(GetGValue(colour) - g) <= 6 &&
         std::abs(GetBValue(colour) - b) <= 6;
}

struct EngineRow {
  const char* name;
  bool hold;             // the navigation to the web application is held: the placeholder stays
  const char* at;        // the page the script runs in
  std::string script;    // an async function's body
  std::string expected;  // its answer, as JSON
  const char* record;    // a record of the engine's that the row must have made, or nullptr
  const char* output = nullptr;  // what the program must have written to its output, or nullptr
};
void PrintTo(const EngineRow& row, std::ostream* os) {
  *os << row.name;
}

// The program on the engine, its web application served from loopback.
class OnEngine : public ::testing::Test {
 protected:
  // `web_app_at`: where the web application's requests go, by default the loopback server.
  // `settings`: the program's environment for this run; "{loopback}" in a value stands for the
  // loopback server's address.
  void start(bool hold, std::optional<std::string> web_app_at = std::nullopt,
             std::vector<std::pair<std::wstring, std::string>> settings = {}) {
    auto server = dovra::test::TestServer::start(serve_loopback);
    ASSERT_TRUE(server) << server.error();
    web_app = std::move(*server);
    auto listening = StandinLink::listen();
    ASSERT_TRUE(listening) << listening.error();
    link = std::move(*listening);
    Json options = {
        {"serve",
         {{"https://dovra.app", web_app_at.value_or(loopback())}, {kElsewhere, loopback()}}}};
    if (hold) options["hold"] = Json::array({kWebApp});
    const auto standin = attach(*link, options);
    if (!standin) GTEST_SKIP() << "no engine (DOVRA_WV2_ENGINE): node or Chromium missing";
    SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
                            full_path(DOVRA_WV2_STANDIN_FOLDER).c_str());
    SetEnvironmentVariableW(L"DOVRA_WV2_STANDIN", wide(*standin).c_str());
    for (const auto& [name, value] : settings) {
      SetEnvironmentVariableW(name.c_str(),
                              wide(substitute(value, "{loopback}", loopback())).c_str());
    }
    program = std::make_unique<PipedProgram>(full_path(program_path));
    for (const auto& setting : settings) SetEnvironmentVariableW(setting.first.c_str(), nullptr);
    ASSERT_TRUE(program->started());
  }
  void TearDown() override {
    if (HasFailure() && link) {
      for (const auto& r : link->records()) std::cerr << r.dump().substr(0, 300) << "\n";
      if (program) std::cerr << "stderr: " << program->output() << "\n";
    }
  }

  // The script's answer in the top document; an {"error"} when it threw.
  Json evaluate(const std::string& body) {
    auto reply =
        link->command({{"cmd", "evaluate"},
                       {"expression", "(async () => {" + std::string(kPrelude) + body + "})()"}},
                      60s);
    if (!reply) return {{"error", "no reply"}};
    reply->erase("reply");
    return reply->contains("value") ? (*reply)["value"] : *reply;
  }

  // "http://127.0.0.1:PORT" of the loopback server.
  std::string loopback() const { return "http://127.0.0.1:" + std::to_string(web_app->port()); }

  // Waits until the top document is `url` and has loaded.
  bool wait_for_page(const std::string& url, int tries = 300) {
    const std::string check =
        "return location.href === " + Json(url).dump() + " && document.readyState === 'complete';";
    for (int i = 0; i < tries; ++i) {
      if (evaluate(check) == Json(true)) return true;
      Sleep(100);
    }
    return false;
  }

  // Closes the window; the program must end with status 0, every record made on its UI thread.
  void close_and_expect_exit_0() {
    ASSERT_TRUE(link->command({{"cmd", "close"}}));
    EXPECT_TRUE(link->wait_closed(60s));
    EXPECT_EQ(program->wait(60s), DWORD{0}) << program->output();
    for (const auto& r : link->records()) EXPECT_FALSE(r.contains("wrong_thread")) << r;
  }

  const char* program_path = DOVRA_PROGRAM;
  std::unique_ptr<dovra::test::TestServer> web_app;
  std::unique_ptr<StandinLink> link;
  std::unique_ptr<PipedProgram> program;
};

class DovraOnEngine : public OnEngine, public ::testing::WithParamInterface<EngineRow> {};

TEST_P(DovraOnEngine, Row) {
  const auto& row = GetParam();
  start(row.hold);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(wait_for_page(row.at)) << evaluate("return location.href;");
  // "{elsewhere}/" stands for a site other than the page's, served by the loopback server.
  EXPECT_EQ(evaluate(substitute(row.script, "{elsewhere}", kElsewhere)), Json::parse(row.expected));
  // The runtime's Source is the address of the document shown, whatever the row's navigations
  // did that never brought in a document of their own (a download, a refused window).
  const auto state = link->command({{"cmd", "state"}});
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["source"], evaluate("return location.href;"));
  if (row.record != nullptr) {
    EXPECT_TRUE(link->next(row.record, 20s)) << row.record;
  }
  if (HasFailure()) {
    if (auto page = link->command({{"cmd", "page"}}, 5s)) std::cerr << "page: " << *page << "\n";
  }
  close_and_expect_exit_0();
  if (row.output != nullptr) {
    EXPECT_NE(program->output().find(row.output), std::string::npos) << program->output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DovraOnEngine,
    ::testing::Values(
        EngineRow{"PlaceholderPage", true, kAssetPage,
                  "return {url: location.href, title: document.title,"
                  " background: getComputedStyle(document.body).backgroundColor,"
                  " webview: typeof window.chrome.webview.postMessage};",
                  R"json({"url": "http://dovra-asset.localhost/index.html", "title": "Dovra",
                      "background": "rgb(49, 51, 56)", "webview": "function"})json",
                  "engine_held"},
        EngineRow{"LocalPageGranted", true, kAssetPage,
                  R"(return await within(20000, settle(bridge.invoke("plugin:window|title")));)",
                  R"({"ok": "Dovra"})", nullptr},
        EngineRow{"LocalPageRefused", true, kAssetPage,
                  R"(return await within(20000, settle(bridge.invoke("plugin:window|set_title",
                                                                    {title: "x"})));)",
                  R"({"err": "Command plugin:window|set_title not allowed by ACL"})", nullptr},
        // The web application is a remote page: no command is granted to it.
        EngineRow{"RemotePageRefused", false, kWebApp,
                  R"(return await within(20000, settle(bridge.invoke("plugin:window|title")));)",
                  R"({"err": "Command plugin:window|title not allowed by ACL"})", nullptr},
        // A frame inside a frame has no way to the host: its call fails at once, never hangs.
        EngineRow{
            "FrameInAFrameFailsAtOnce", true, kAssetPage,
            R"js(const inner = "<script>window.__DOVRA_BRIDGE__.invoke('plugin:window|title')" +
                         ".then((v) => top.found({ok: v}), (e) => top.found({err: e}));</scr" + "ipt>";
                       const outer = document.createElement("iframe");
                       outer.srcdoc = "<iframe srcdoc='" + inner.replace(/'/g, "&#39;") + "'></iframe>";
                       const found = new Promise((r) => { window.found = r; });
                       document.body.appendChild(outer);
                       return await within(20000, found);)js",
            R"({"err": "the page bridge does not reach a frame inside another frame"})", nullptr},
        // A page of another site in a frame of the local page is remote: the host judges the
        // frame that calls, not the page the view shows, which is answered in the same run.
        EngineRow{"RemoteFrameRefused", true, kAssetPage,
                  R"js(const answer = new Promise((resolve) =>
                           window.addEventListener("message", (m) => resolve(JSON.parse(m.data))));
                       const frame = document.createElement("iframe");
                       frame.src = "{elsewhere}/frame";
                       document.body.appendChild(frame);
                       const top = await settle(bridge.invoke("plugin:window|title"));
                       return {frame: await within(30000, answer), top: top};)js",
                  R"({"frame": {"err": "Command plugin:window|title not allowed by ACL"},
                      "top": {"ok": "Dovra"}})",
                  nullptr},
        // A request with a key other than the run's is dropped unanswered; the bridge's own call
        // after it is answered.
        EngineRow{"WrongKeyGetsNoAnswer", true, kAssetPage,
                  R"js(window.chrome.webview.postMessage("ab.1:" + JSON.stringify(
                           {key: "AAAAAAAAAAAAAAAAAAAA", cmd: "plugin:window|title", args: {}}));
                       await pause(1000);
                       return await within(20000, settle(bridge.invoke("plugin:window|title")));)js",
                  R"({"ok": "Dovra"})", nullptr, "wrong bridge key"},
        // An event the page emits reaches the page's listener through the host.
        EngineRow{"EventReachesItsListener", true, kAssetPage,
                  R"js(const seen = new Promise((resolve) => { window.seen = resolve; });
                       await bridge.listen("ping", (e) => window.seen({event: e.event, payload: e.payload}));
                       await bridge.invoke("plugin:event|emit", {event: "ping", payload: {n: 1}});
                       return await within(20000, seen);)js",
                  R"({"event": "ping", "payload": {"n": 1}})", nullptr},
        // A link whose answer is a file: the runtime's download starts, the page stays as it is
        // and no offline page comes in its place.
        EngineRow{"DownloadLinkLeavesThePage", true, kAssetPage,
                  R"js(const link = document.createElement("a");
                       link.href = "{elsewhere}/file";
                       document.body.appendChild(link);
                       link.click();
                       await pause(2000);
                       return {url: location.href, offline: document.getElementById("retry") !== null};)js",
                  R"({"url": "http://dovra-asset.localhost/index.html", "offline": false})",
                  "engine_download"},
        EngineRow{"WebAppOnLoopback", false, kWebApp,
                  "return {url: location.href, title: document.title,"
                  " text: document.body.textContent};",
                  R"({"url": "https://dovra.app/", "title": "Web application",
                      "text": "the web application"})",
                  nullptr},
        // A page's window.open opens nothing: the runtime's new page is closed, the opener
        // stays where it is.
        EngineRow{"WindowOpenOpensNothing", true, kAssetPage,
                  R"(const before = location.href;
                     window.open("https://elsewhere.test/");
                     await pause(1500);
                     return {stayed: location.href === before};)",
                  R"({"stayed": true})", "engine_window_refused"}),
    [](const ::testing::TestParamInfo<EngineRow>& row) { return std::string(row.param.name); });

// The web application's host cannot be reached (nothing listens where its requests go): the
// window shows the offline page, a page without bridge rights, in the placeholder's colours. Once
// the host answers, one of the page's own retries loads the web application.
TEST_F(OnEngine, OfflinePageThenTheWebAppOnceItsHostAnswers) {
  std::string nowhere;
  {
    auto gone = dovra::test::TestServer::start(serve_loopback);
    ASSERT_TRUE(gone) << gone.error();
    nowhere = "http://127.0.0.1:" + std::to_string((*gone)->port());
  }
  start(false, nowhere);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string offline_page = R"js(
      const text = (selector) => document.querySelector(selector)?.textContent;
      if (!document.getElementById("retry")) return null;
      return {what: text(".what"), host: text(".host"), button: text("#retry"),
              background: getComputedStyle(document.body).backgroundColor,
              bridge: await within(20000, settle(bridge.invoke("plugin:window|title")))};)js";
  Json shown;
  for (int i = 0; i < 300; ++i, Sleep(100)) {
    if ((shown = evaluate(offline_page)).contains("what")) break;  // not yet, or between pages
  }
  EXPECT_EQ(shown, Json::parse(R"json({"what": "The server refused the connection.",
      "host": "dovra.app", "button": "Retry", "background": "rgb(49, 51, 56)",
      "bridge": {"err": "Command plugin:window|title not allowed by ACL"}})json"));

  ASSERT_TRUE(link->command({{"cmd", "serve"}, {"serve", {{"https://dovra.app", loopback()}}}}));
  EXPECT_TRUE(wait_for_page(kWebApp, 900)) << evaluate("return location.href;");
  EXPECT_EQ(evaluate("return document.body.textContent;"), Json("the web application"));
  close_and_expect_exit_0();
}

// A web page may not show the shell's own page in a frame: the frame's navigation is cancelled
// before its request is made.
TEST_F(OnEngine, AWebPageCannotFrameTheShellsPage) {
  start(false);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(wait_for_page(kWebApp));
  EXPECT_EQ(evaluate(R"(const frame = document.createElement("iframe");
      frame.src = "http://dovra-asset.localhost/index.html";
      document.body.appendChild(frame);
      await pause(3000);
      return document.getElementsByTagName("iframe").length;)"),
            Json(1));
  const auto page = link->command({{"cmd", "page"}});
  ASSERT_TRUE(page);
  ASSERT_EQ((*page)["frames"].size(), 2u) << *page;
  // No document came into the frame (the shell's page would have gone on to the web application).
  for (const auto& frame : (*page)["frames"]) {
    if (!frame["top"].get<bool>()) {
      EXPECT_EQ(frame["url"], "about:blank") << *page;
    }
  }
  close_and_expect_exit_0();
}

// The test program's hooks work on Windows too: navigation held on the placeholder page (the
// engine holds nothing here), a command granted to it, and a script run in it whose result comes
// out as a line of its own.
TEST_F(OnEngine, TestProgramHooks) {
  program_path = DOVRA_TEST_PROGRAM;
  start(false, std::nullopt,
        {{L"DOVRA_TEST_HOLD_NAVIGATION", "1"},
         {L"DOVRA_TEST_GRANT", "plugin:deep-link|get_current"},
         {L"DOVRA_TEST_SCRIPT",
          "return {url: location.href, key: typeof bridgeKey,"
          " current: await window.__DOVRA_BRIDGE__.invoke('plugin:deep-link|get_current')};"}});
  if (IsSkipped() || HasFatalFailure()) return;
  std::string output;
  for (int i = 0;
       i < 300 && (output = program->output()).find('\n', output.find("DOVRA_TEST_RESULT ")) ==
                      std::string::npos;
       ++i) {
    Sleep(100);
  }
  const auto at = output.find("DOVRA_TEST_RESULT ");
  ASSERT_NE(at, std::string::npos) << output;
  const auto line = output.substr(at + 18, output.find('\n', at) - at - 18);
  EXPECT_EQ(Json::parse(line, nullptr, false),
            Json::parse(R"({"url": "http://dovra-asset.localhost/index.html", "key": "string",
                            "current": null})"))
      << line;
  // The host never asked for the web application.
  for (const auto& r : link->records("navigate")) EXPECT_NE(r["uri"], kWebApp) << r;
  close_and_expect_exit_0();
  // Nor did the placeholder's own way there ever reach its server: that navigation was cancelled
  // when it started (the engine serves the web application from the loopback server).
  EXPECT_TRUE(web_app->requests().empty()) << web_app->requests().front().target;
}

// A channel's messages reach the page that made it: the update service's download reports its
// progress on one, fetched by the page as the host tells it that messages wait, and the signature
// is checked only once the package is there.
TEST_F(OnEngine, ChannelMessagesReachTheirPage) {
  program_path = DOVRA_TEST_PROGRAM;
  // The placeholder's own way to the web application goes to its built-in address: the engine
  // holds that one.
  start(true, std::nullopt,
        {{L"DOVRA_TEST_HOLD_NAVIGATION", "1"},
         {L"DOVRA_TEST_WEB_APP_ORIGIN", "{loopback}"},
         {L"DOVRA_TEST_GRANT", dovra::test::kChannelDownloadGrants}});
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(wait_for_page(kAssetPage)) << evaluate("return location.href;");
  EXPECT_EQ(evaluate(dovra::test::kChannelDownloadScript),
            Json::parse(dovra::test::kChannelDownloadAnswer));
  close_and_expect_exit_0();
}

// The picture: the wine desktop shows the placeholder's colour where the web view is, and what
// the page draws.
TEST_F(OnEngine, PlaceholderIsPaintedIntoTheWindow) {
  start(true);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(wait_for_page(kAssetPage));
  auto window = link->command({{"cmd", "window"}});
  ASSERT_TRUE(window);
  const HWND top = reinterpret_cast<HWND>((*window)["window"].get<std::uintptr_t>());
  POINT origin{0, 0};
  ASSERT_TRUE(ClientToScreen(top, &origin));
  // A red square the page draws: only a painted page shows it.
  EXPECT_EQ(evaluate(R"(const d = document.createElement("div");
      d.style.cssText = "position:fixed;left:100px;top:100px;width:200px;height:200px;background:#e01010;z-index:99";
      document.body.appendChild(d);
      return true;)"),
            Json(true));
  const POINT in_square{origin.x + 200, origin.y + 200}, outside{origin.x + 600, origin.y + 700};
  COLORREF square = 0;
  for (int i = 0; i < 100 && !close_to(square = screen_pixel(in_square), 0xe0, 0x10, 0x10); ++i) {
    Sleep(100);
  }
  EXPECT_TRUE(close_to(square, 0xe0, 0x10, 0x10)) << std::hex << square;
  const COLORREF background = screen_pixel(outside);
  EXPECT_TRUE(close_to(background, 0x31, 0x33, 0x38)) << std::hex << background;
  close_and_expect_exit_0();
}

}  // namespace
}  // namespace dovra::testing
