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
#include <string>

#include "tests/shell/win32/piped_program.hpp"
#include "tests/shell/win32/standin_client.hpp"
#include "tests/support/http/test_server.hpp"

namespace dovra::testing {
namespace {

constexpr const char* kAssetPage = "http://dovra-asset.localhost/index.html";
constexpr const char* kWebApp = "https://dovra.app/";
constexpr const char* kWebAppPage =
    "<!DOCTYPE html><html><head><title>Web application</title></head>"
    "<body>the web application</body></html>";

// Helpers every script starts with, as the Linux table's.
constexpr const char* kPrelude = R"(
const bridge = window.__DOVRA_BRIDGE__;
const settle = (p) => p.then((v) => ({ok: v}), (e) => ({err: e}));
const within = (ms, p) => Promise.race([p, new Promise((r) => setTimeout(() => r("no answer"), ms))]);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
)";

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
};
void PrintTo(const EngineRow& row, std::ostream* os) {
  *os << row.name;
}

// The program on the engine, its web application served from loopback.
class OnEngine : public ::testing::Test {
 protected:
  void start(bool hold) {
    auto server = dovra::test::TestServer::start(
        [](const dovra::test::Request&) { return dovra::test::Reply::text(kWebAppPage); });
    ASSERT_TRUE(server) << server.error();
    web_app = std::move(*server);
    auto listening = StandinLink::listen();
    ASSERT_TRUE(listening) << listening.error();
    link = std::move(*listening);
    Json options = {
        {"serve", {{"https://dovra.app", "http://127.0.0.1:" + std::to_string(web_app->port())}}}};
    if (hold) options["hold"] = Json::array({kWebApp});
    const auto standin = attach(*link, options);
    if (!standin) GTEST_SKIP() << "no engine (DOVRA_WV2_ENGINE): node or Chromium missing";
    SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
                            full_path(DOVRA_WV2_STANDIN_FOLDER).c_str());
    SetEnvironmentVariableW(L"DOVRA_WV2_STANDIN", wide(*standin).c_str());
    program = std::make_unique<PipedProgram>(full_path(DOVRA_PROGRAM));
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

  // Waits until the top document is `url` and has loaded.
  bool wait_for_page(const std::string& url) {
    const std::string check =
        "return location.href === " + Json(url).dump() + " && document.readyState === 'complete';";
    for (int i = 0; i < 300; ++i) {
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
  EXPECT_EQ(evaluate(row.script), Json::parse(row.expected));
  if (row.record != nullptr) {
    EXPECT_FALSE(link->records(row.record).empty()) << row.record;
  }
  close_and_expect_exit_0();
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
        EngineRow{"FrameInAFrameFailsAtOnce", true, kAssetPage,
                  R"js(const inner = "<script>window.__DOVRA_BRIDGE__.invoke('plugin:window|title')" +
                         ".then((v) => top.found({ok: v}), (e) => top.found({err: e}));</scr" + "ipt>";
                       const outer = document.createElement("iframe");
                       outer.srcdoc = "<iframe srcdoc='" + inner.replace(/'/g, "&#39;") + "'></iframe>";
                       const found = new Promise((r) => { window.found = r; });
                       document.body.appendChild(outer);
                       return await within(20000, found);)js",
                  R"({"err": "the page bridge does not reach a frame inside another frame"})",
                  nullptr},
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
