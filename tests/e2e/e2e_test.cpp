// The built program in a real window: its window and its colour before any page paints, the
// placeholder page, closing and exit statuses, the offline page, the page bridge as pages in the
// window see it, and the GPU preference reaching the engine's processes.
//
// The web application's host is kept out of reach without touching the program: the program
// gets a proxy on 127.0.0.1 that accepts and never answers, so the navigation to the web
// application stays in flight, nothing leaves the machine, and the proxy sees where the
// navigation goes. The test program, held, stays on the placeholder page; pointed at a local
// origin (DOVRA_TEST_WEB_APP_ORIGIN), it goes there instead.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "config/build_settings.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/e2e/window_probe.hpp"
#include "tests/e2e/x_display.hpp"
#include "tests/services/updater/channel_download.hpp"

namespace dovra::e2e {
namespace {

constexpr std::uint32_t kPlaceholderColour = 0x313338;
constexpr auto kLong = 60s;
const std::string kWebAppHost = std::string(config::kWebAppOrigin.substr(8));

// Skips without a display; otherwise opens it (a busy server may refuse for a moment).
#define REQUIRE_DISPLAY()                                            \
  if (!ensure_display()) GTEST_SKIP() << "no X display and no Xvfb"; \
  auto x = poll_until([] { return XDisplay::open(); }, 10s);         \
  ASSERT_NE(x, nullptr)

// One program's world: its own home and XDG folders, no session bus, and every host but
// 127.0.0.1 behind a proxy that never answers.
struct World {
  TempDir root;
  LoopbackServer unreachable;

  EnvChanges env() const {
    const auto& r = root.path();
    for (const char* folder : {"home", "config", "data", "cache"}) {
      std::filesystem::create_directories(r / folder);
    }
    const std::string proxy = "http://127.0.0.1:" + std::to_string(unreachable.port());
    return {
        {"HOME", (r / "home").string()},
        {"XDG_CONFIG_HOME", (r / "config").string()},
        {"XDG_DATA_HOME", (r / "data").string()},
        {"XDG_CACHE_HOME", (r / "cache").string()},
        {"https_proxy", proxy},
        {"HTTPS_PROXY", proxy},
        {"http_proxy", proxy},
        {"HTTP_PROXY", proxy},
        {"all_proxy", std::nullopt},
        {"ALL_PROXY", std::nullopt},
        {"no_proxy", "127.0.0.1,.localhost"},
        {"NO_PROXY", "127.0.0.1,.localhost"},
        {"XDG_CURRENT_DESKTOP", std::nullopt},
        {"DESKTOP_SESSION", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
        {"NO_AT_BRIDGE", "1"},
        {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", std::nullopt},
        {"DOVRA_TEST_SCRIPT", std::nullopt},
        {"DOVRA_TEST_HOLD_NAVIGATION", std::nullopt},
        {"DOVRA_TEST_GRANT", std::nullopt},
    };
  }

  void write_settings(std::string_view content) const {
    const auto folder = root.path() / "config" / "dovra" / "desktop" / "config";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "dovra-settings.json", std::ios::binary) << content;
  }
};

XDisplay::Window wait_for_window(XDisplay& x, Program& program) {
  return poll_until([&] { return program.exited() ? 0 : x.find_window(program.pid()); }, kLong);
}

bool wait_for_colour(XDisplay& x, XDisplay::Window window, std::uint32_t colour) {
  return poll_until([&] { return x.centre_pixel(window) == colour; }, kLong);
}

// The test program held on the placeholder page: neither the host nor the page's own fallback
// takes it to the web application.
constexpr const char* kStayOnPlaceholder =
    "return getComputedStyle(document.body).backgroundColor;";

EnvChanges held_on_placeholder(const World& world) {
  auto env = world.env();
  env["DOVRA_TEST_HOLD_NAVIGATION"] = "1";
  env["DOVRA_TEST_SCRIPT"] = kStayOnPlaceholder;
  return env;
}

// ---- the window ----

TEST(E2eWindow, MainWindowGoesToTheWebAppAndClosesWithStatus0) {
  REQUIRE_DISPLAY();
  World world;
  Program program({DOVRA_PROGRAM}, world.env(), world.root.path());
  ASSERT_TRUE(program.started());

  const auto window = wait_for_window(*x, program);
  ASSERT_NE(window, 0u) << program.err();
  EXPECT_EQ(x->title(window), "Dovra");
  EXPECT_EQ(x->size(window), (std::pair{1200, 800}));
  // The navigation to the web application left for its host, and is still loading when the
  // window is closed.
  EXPECT_TRUE(world.unreachable.wait_for_request("CONNECT " + kWebAppHost + ":443 ", kLong))
      << testing::PrintToString(world.unreachable.request_lines());

  x->request_close(window);
  EXPECT_EQ(program.wait_exit(kLong), 0) << program.err();
  EXPECT_EQ(program.err().find("Failed to setup app"), std::string::npos) << program.err();
}

TEST(E2eWindow, PlaceholderPageIsPainted) {
  REQUIRE_DISPLAY();
  World world;
  Program program({DOVRA_TEST_PROGRAM}, held_on_placeholder(world), world.root.path());
  const auto window = wait_for_window(*x, program);
  ASSERT_NE(window, 0u) << program.err();
  EXPECT_EQ(x->title(window), "Dovra");
  EXPECT_EQ(x->size(window), (std::pair{1200, 800}));
  EXPECT_EQ(program.wait_for_line("DOVRA_TEST_RESULT ", kLong), "\"rgb(49, 51, 56)\"")
      << program.err();
  EXPECT_TRUE(wait_for_colour(*x, window, kPlaceholderColour))
      << "centre pixel " << std::hex << x->centre_pixel(window).value_or(0);
  x->request_close(window);
  EXPECT_EQ(program.wait_exit(kLong), 0) << program.err();
}

// What the start-up benchmark measures, seen from outside the program: the placeholder colour
// shows at the centre of the window, the main process's peak memory can be read a moment later,
// and a window manager's close ends the program with status 0.
TEST(E2eWindow, ProbeSeesThePlaceholderPaintAndStatus0AfterClose) {
  REQUIRE_DISPLAY();
  World world;
  const auto started = std::chrono::steady_clock::now();
  Program program({DOVRA_TEST_PROGRAM}, held_on_placeholder(world), world.root.path());
  ASSERT_TRUE(program.started());
  const StartUpReport report = probe_start_up(
      *x, program, started, {.colour = kPlaceholderColour, .settle = 200ms, .timeout = kLong});
  ASSERT_TRUE(report.paint) << "the placeholder colour never showed; exit status "
                            << testing::PrintToString(report.status) << "\n"
                            << program.err();
  RecordProperty("paint_ms", static_cast<int>(report.paint->count()));
  EXPECT_GT(report.peak_kb.value_or(0), 0);
  RecordProperty("hwm_kb", static_cast<int>(report.peak_kb.value_or(0)));
  EXPECT_TRUE(report.close_requested);
  EXPECT_EQ(report.status, 0) << program.err();
}

// From the first look at the window until well after the navigation to the web application has
// left (it stays in flight behind the proxy), the window shows the placeholder's colour and no
// other: not the white of an empty web view, nor the theme's window background.
// The window has a display of its own: on a shared one, a window of a test running beside this one
// could cover it.
TEST(E2eWindow, ShowsOnlyThePlaceholderColourWhileTheWebAppLoads) {
  const auto display = private_display();
  if (!display) GTEST_SKIP() << "no Xvfb";
  auto x = poll_until([&] { return XDisplay::open(display->c_str()); }, 10s);
  ASSERT_NE(x, nullptr);
  World world;
  auto env = world.env();
  env["DISPLAY"] = *display;
  Program program({DOVRA_PROGRAM}, env, world.root.path());
  const auto window = wait_for_window(*x, program);
  ASSERT_NE(window, 0u) << program.err();
  std::set<std::uint32_t> seen;
  auto look = [&] {
    if (auto colour = x->centre_pixel(window)) seen.insert(*colour);
  };
  poll_until(
      [&] {
        look();
        return world.unreachable.wait_for_request("CONNECT " + kWebAppHost + ":443 ", 0ms);
      },
      kLong);
  for (int i = 0; i < 50; ++i) {
    look();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(seen, std::set{kPlaceholderColour}) << std::hex << testing::PrintToString(seen);
  x->request_close(window);
  EXPECT_EQ(program.wait_exit(kLong), 0) << program.err();
}

TEST(E2eWindow, SecondLaunchIsAnIndependentProcess) {
  REQUIRE_DISPLAY();
  World world;
  Program first({DOVRA_PROGRAM}, world.env(), world.root.path());
  const auto first_window = wait_for_window(*x, first);
  ASSERT_NE(first_window, 0u) << first.err();
  Program second({DOVRA_PROGRAM}, world.env(), world.root.path());
  const auto second_window = wait_for_window(*x, second);
  ASSERT_NE(second_window, 0u) << second.err();
  EXPECT_NE(first_window, second_window);

  x->request_close(first_window);
  EXPECT_EQ(first.wait_exit(kLong), 0) << first.err();
  EXPECT_FALSE(second.exited());
  EXPECT_EQ(x->find_window(second.pid()), second_window);

  x->request_close(second_window);
  EXPECT_EQ(second.wait_exit(kLong), 0) << second.err();
}

// ---- the offline page ----

// The web application's origin is a port where nothing listens: the window shows the offline
// page as that address's error page (a remote page, without bridge rights), in the placeholder's
// colours. Then a server appears on the port, and one of the page's own retries loads it.
TEST(E2eOffline, UnreachableOriginShowsTheOfflinePageThenLoadsOnceAServerAppears) {
  REQUIRE_DISPLAY();
  World world;
  const int port = LoopbackServer().port();  // nothing listens there once the server is gone
  ASSERT_NE(port, 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto env = world.env();
  env["DOVRA_TEST_WEB_APP_ORIGIN"] = origin;
  env["DOVRA_TEST_SCRIPT"] = R"js(
const text = (selector) => document.querySelector(selector)?.textContent;
return {url: location.href, what: text(".what"), host: text(".host"), button: text("#retry"),
        background: getComputedStyle(document.body).backgroundColor,
        bridge: await window.__DOVRA_BRIDGE__.invoke("plugin:window|title")
            .then((v) => ({ok: v}), (e) => ({err: e}))};)js";
  Program program({DOVRA_TEST_PROGRAM}, env, world.root.path());
  const auto window = wait_for_window(*x, program);
  ASSERT_NE(window, 0u) << program.err();

  const auto result = program.wait_for_line("DOVRA_TEST_RESULT ", kLong);
  ASSERT_TRUE(result.has_value()) << program.err();
  EXPECT_EQ(nlohmann::json::parse(*result), (nlohmann::json{
                                                {"url", origin + "/"},
                                                {"what", "The server refused the connection."},
                                                {"host", "127.0.0.1"},
                                                {"button", "Retry"},
                                                {"background", "rgb(49, 51, 56)"},
                                                {"bridge",
                                                 {{"err",
                                                   "Command plugin:window|title not allowed by "
                                                   "ACL"}}},
                                            }));
  EXPECT_TRUE(poll_until([&] { return x->pixel(window, 10, 10) == kPlaceholderColour; }, kLong));

  constexpr std::uint32_t kWebAppColour = 0x0a7d32;
  LoopbackServer web_app(
      "<!DOCTYPE html><html><body style=\"background-color: #0a7d32\"></body></html>", port);
  ASSERT_EQ(web_app.port(), port);
  EXPECT_TRUE(wait_for_colour(*x, window, kWebAppColour))
      << "centre pixel " << std::hex << x->centre_pixel(window).value_or(0);
  EXPECT_TRUE(web_app.wait_for_request("GET / ", 0ms));
  x->request_close(window);
  EXPECT_EQ(program.wait_exit(kLong), 0) << program.err();
}

// A web process that dies leaves no blank window: the view loads its page again in a new one.
TEST(E2eOffline, AWebProcessThatDiesIsReplacedAndThePageLoadedAgain) {
  REQUIRE_DISPLAY();
  World world;
  constexpr std::uint32_t kWebAppColour = 0x0a7d32;
  LoopbackServer web_app(
      "<!DOCTYPE html><html><body style=\"background-color: #0a7d32\"></body></html>");
  ASSERT_NE(web_app.port(), 0);
  auto env = world.env();
  env["DOVRA_TEST_WEB_APP_ORIGIN"] = "http://127.0.0.1:" + std::to_string(web_app.port());
  Program program({DOVRA_TEST_PROGRAM}, env, world.root.path());
  const auto window = wait_for_window(*x, program);
  ASSERT_NE(window, 0u) << program.err();
  ASSERT_TRUE(wait_for_colour(*x, window, kWebAppColour)) << program.err();

  const auto web_processes = descendants_named(program.pid(), "WebKitWebProces");
  ASSERT_FALSE(web_processes.empty());
  for (const pid_t web_process : web_processes) ::kill(web_process, SIGKILL);
  const auto loads = [&] {
    return std::ranges::count_if(web_app.request_lines(), [](const std::string& line) {
      return line.starts_with("GET / ");
    });
  };
  EXPECT_TRUE(poll_until([&] { return loads() >= 2; }, kLong)) << program.err();
  EXPECT_TRUE(wait_for_colour(*x, window, kWebAppColour));
  EXPECT_TRUE(poll_until(
      [&] {
        const auto now = descendants_named(program.pid(), "WebKitWebProces");
        return !now.empty() && now != web_processes;
      },
      kLong));
  x->request_close(window);
  EXPECT_EQ(program.wait_exit(kLong), 0) << program.err();
}

// ---- deep links ----

struct LinkArgsCase {
  const char* name;
  std::vector<std::string> args;  // after the program path
};
void PrintTo(const LinkArgsCase& c, std::ostream* os) {
  *os << c.name;
}

class E2eDeepLinkArguments : public ::testing::TestWithParam<LinkArgsCase> {};

// A link of the program's scheme, a link of another scheme and two arguments: whether or not the
// argument is taken as the start-up link, the window opens as it does without one, goes on to the
// web application and closes with status 0. Start-up never registers the scheme: no desktop entry
// and no default handler is written.
TEST_P(E2eDeepLinkArguments, WindowOpensNormallyAndClosesWithStatus0) {
  const auto& c = GetParam();
  REQUIRE_DISPLAY();
  World world;
  std::vector<std::string> argv{DOVRA_PROGRAM};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  Program program(argv, world.env(), world.root.path());
  ASSERT_TRUE(program.started());

  const auto window = wait_for_window(*x, program);
  ASSERT_NE(window, 0u) << program.err();
  EXPECT_EQ(x->title(window), "Dovra");
  EXPECT_EQ(x->size(window), (std::pair{1200, 800}));
  EXPECT_TRUE(world.unreachable.wait_for_request("CONNECT " + kWebAppHost + ":443 ", kLong))
      << testing::PrintToString(world.unreachable.request_lines());
  EXPECT_FALSE(program.exited());

  x->request_close(window);
  EXPECT_EQ(program.wait_exit(kLong), 0) << program.err();
  EXPECT_EQ(program.err().find("Failed to setup app"), std::string::npos) << program.err();
  EXPECT_FALSE(std::filesystem::exists(world.root.path() / "data" / "applications"));
  EXPECT_FALSE(std::filesystem::exists(world.root.path() / "config" / "mimeapps.list"));
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eDeepLinkArguments,
                         ::testing::Values(LinkArgsCase{"OwnScheme", {"dovra://open?x=1"}},
                                           LinkArgsCase{"OtherScheme", {"https://example.com/"}},
                                           LinkArgsCase{"TwoArguments",
                                                        {"dovra://open?x=1", "second"}}),
                         [](const ::testing::TestParamInfo<LinkArgsCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// ---- start-up failures ----

struct FailureCase {
  const char* name;
  EnvChanges env;
  std::string message;  // the start of the line on stderr
  bool needs_display;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class E2eStartupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(E2eStartupFailure, EndsWithStatus101AndItsMessage) {
  const auto& c = GetParam();
  if (c.needs_display && !ensure_display()) GTEST_SKIP() << "no X display and no Xvfb";
  World world;
  auto env = world.env();
  for (const auto& [name, value] : c.env) env[name] = value;
  Program program({DOVRA_PROGRAM}, env, world.root.path());
  EXPECT_EQ(program.wait_exit(kLong), 101);
  const std::string err = program.err();
  EXPECT_TRUE(err.starts_with(c.message) || err.find("\n" + c.message) != std::string::npos) << err;
  EXPECT_TRUE(world.unreachable.request_lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, E2eStartupFailure,
    ::testing::Values(
        // The web view's data folder cannot be made, so the window `main` cannot be created.
        FailureCase{"DataFolderCannotBeCreated",
                    {{"XDG_DATA_HOME", "/proc/forbidden"}},
                    "Failed to setup app: ",
                    true},
        FailureCase{"NoDisplay",
                    {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
                    "error while running application: ",
                    false}),
    [](const ::testing::TestParamInfo<FailureCase>& param_info) {
      return std::string(param_info.param.name);
    });

// ---- the page bridge in the real window ----

// A page for the remote frame: it calls the bridge and posts the outcome to its parent. With
// "?leave" it first starts leaving for a URL that the host counts as local (the load stays in
// flight behind the proxy) and calls while that load is pending. With "?keep" it keeps the bridge
// function of a frame of its own origin ("?nested", which does nothing), posts "kept" and waits
// for a message: meanwhile the placeholder page takes that frame to a local page. Then it calls
// the kept function with the run's key, which it learns by watching its own bridge stringify a
// request. With "?hostile" it waits for the run's key and sends what a hostile page could:
// arguments nested a million deep (with a wrong key and with the right one), the largest request
// the bridge takes and one byte-for-byte over it, and a lone surrogate; then an ordinary call.
constexpr const char* kRemotePage = R"(<!DOCTYPE html><html><body><script>
const send = (r) => parent.postMessage(JSON.stringify(r), "*");
const call = () => window.__DOVRA_BRIDGE__.invoke("plugin:window|title", {})
  .then((v) => ({ok: v}), (e) => ({err: e}));
const within = (ms, p) => Promise.race([p, new Promise((r) => setTimeout(() => r("no answer"), ms))]);
const keep = async (key) => {
  const frame = document.createElement("iframe");
  const loaded = new Promise((r) => frame.addEventListener("load", r, {once: true}));
  frame.src = "/?nested";
  document.body.appendChild(frame);
  await loaded;
  const kept = frame.contentWindow.__dovra_post;
  const callKept = () => within(1500, new Promise((resolve) => kept(
      JSON.stringify({key: key, cmd: "plugin:window|title", args: {}}),
      (t) => resolve({ok: JSON.parse(t)}), (t) => resolve({err: JSON.parse(t)}))));
  const before = await callKept();
  const go = new Promise((r) => window.addEventListener("message", r, {once: true}));
  send("kept");
  await go;
  return {before: before, after: await callKept(), own: await call()};
};
const hostile = async (key) => {
  const post = window.__dovra_post;
  const raw = (text) => within(20000, new Promise((resolve) => post(text,
      (t) => resolve({ok: JSON.parse(t)}), (t) => resolve({err: JSON.parse(t)}))));
  const request = (k, args) => '{"key":"' + k + '","cmd":"plugin:window|title","args":' + args + "}";
  const deep = "[".repeat(1000000) + "]".repeat(1000000);
  const text = (size) => request(key, '"' + "a".repeat(size - request(key, '""').length) + '"');
  return {
    deepWrongKey: await raw(request("AAAAAAAAAAAAAAAAAAAA", deep)),
    deep: await raw(request(key, deep)),
    largest: await raw(text(64 * 1024 * 1024 - 8 - location.href.length)),
    oversized: await raw(text(64 * 1024 * 1024 - 8 - location.href.length + 1)),
    surrogate: await window.__DOVRA_BRIDGE__.invoke("plugin:window|title", {a: "\ud800"})
        .then((v) => ({ok: v}), (e) => ({err: e})),
    after: await call(),
  };
};
(async () => {
  if (location.search === "?nested") return;
  if (!window.__DOVRA_BRIDGE__) return send({err: "no bridge"});
  if (location.search === "?hostile") {
    const key = await new Promise((r) => window.addEventListener("message", (m) => r(m.data.key), {once: true}));
    return send(await hostile(key));
  }
  if (location.search === "?keep") {
    const key = await new Promise((r) => window.addEventListener("message", (m) => r(m.data.key), {once: true}));
    return send(await keep(key));
  }
  if (location.search !== "?leave") return send(await call());
  location.href = "http://dovra-asset.localhost/index.html";
  const seen = new Set();
  for (let i = 0; i < 10; ++i) {
    await new Promise((r) => setTimeout(r, 100));
    seen.add(JSON.stringify(await call()));
  }
  send([...seen].map((t) => JSON.parse(t)));
})();
</script></body></html>)";

// Helpers every script starts with.
constexpr const char* kPrelude = R"(
const bridge = window.__DOVRA_BRIDGE__;
const settle = (p) => p.then((v) => ({ok: v}), (e) => ({err: e}));
const within = (ms, p) => Promise.race([p, new Promise((r) => setTimeout(() => r("no answer"), ms))]);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const frameAnswer = (src) => {
  const answer = new Promise((resolve) =>
      window.addEventListener("message", (m) => resolve(JSON.parse(m.data))));
  const frame = document.createElement("iframe");
  frame.src = src;
  document.body.appendChild(frame);
  return within(30000, answer);
};
)";

struct BridgeCase {
  const char* name;
  std::string script;  // "{remote}" stands for the remote page's URL
  std::string expected;
  std::string stderr_has;
};
void PrintTo(const BridgeCase& c, std::ostream* os) {
  *os << c.name;
}

class E2eBridge : public ::testing::TestWithParam<BridgeCase> {};

TEST_P(E2eBridge, PlaceholderPageScript) {
  const auto& c = GetParam();
  REQUIRE_DISPLAY();
  World world;
  LoopbackServer remote(kRemotePage);
  std::string script = c.script;
  const std::string port = std::to_string(remote.port());
  for (const auto& [name, url] :
       {std::pair{std::string("{remote}"), "http://127.0.0.1:" + port + "/"},
        std::pair{std::string("{asset-host}"), "http://dovra-asset.localhost:" + port + "/"}}) {
    for (auto at = script.find(name); at != std::string::npos; at = script.find(name, at)) {
      script.replace(at, name.size(), url);
    }
  }
  auto env = world.env();
  env["DOVRA_TEST_HOLD_NAVIGATION"] = "1";
  env["DOVRA_TEST_SCRIPT"] = kPrelude + script;
  Program program({DOVRA_TEST_PROGRAM}, env, world.root.path());

  const auto result = program.wait_for_line("DOVRA_TEST_RESULT ", kLong);
  ASSERT_TRUE(result.has_value()) << "stdout: " << program.out() << "\nstderr: " << program.err();
  EXPECT_EQ(nlohmann::json::parse(*result), nlohmann::json::parse(c.expected))
      << "requests to the page server: " << testing::PrintToString(remote.request_lines())
      << "\nrequests to the proxy: " << testing::PrintToString(world.unreachable.request_lines())
      << "\nstderr: " << program.err();
  if (!c.stderr_has.empty()) {
    EXPECT_NE(program.err().find(c.stderr_has), std::string::npos) << program.err();
  }
}

const std::vector<BridgeCase> kBridgeCases = {
    {"PlaceholderIsTheLocalPage",
     "return {url: location.href, title: document.title,"
     " background: getComputedStyle(document.body).backgroundColor};",
     R"json({"url": "dovra-asset://localhost/index.html", "title": "Dovra",
             "background": "rgb(49, 51, 56)"})json",
     ""},
    {"WindowTitle", R"js(return await settle(bridge.invoke("plugin:window|title"));)js",
     R"({"ok": "Dovra"})", ""},
    {"SetTitleRefused",
     R"js(return await settle(bridge.invoke("plugin:window|set_title", {value: "x"}));)js",
     R"({"err": "Command plugin:window|set_title not allowed by ACL"})", ""},
    {"ServiceCommandRefused",
     R"js(return await settle(bridge.invoke("plugin:store|get", {rid: 1, key: "a"}));)js",
     R"({"err": "Command plugin:store|get not allowed by ACL"})", ""},
    // The same request with a key other than the run's gets no answer at all.
    {"WrongKeyGetsNoAnswer", R"js(
const raw = (key) => new Promise((resolve) => window.__dovra_post(
    JSON.stringify({key: key, cmd: "plugin:window|title", args: {}}),
    (t) => resolve({ok: JSON.parse(t)}), (t) => resolve({err: JSON.parse(t)})));
return {
  wrong: await within(1000, raw("AAAAAAAAAAAAAAAAAAAA")),
  right: await within(1000, settle(bridge.invoke("plugin:window|title"))),
};)js",
     R"({"wrong": "no answer", "right": {"ok": "Dovra"}})", "wrong bridge key"},
    // The page's own functions see the arguments of a call but never the key: the request text
    // is made with functions taken before the page ran.
    {"KeyNeverReachesPageFunctions", R"js(
const seen = [];
const stringify = JSON.stringify;
const toText = String;
JSON.stringify = (v, ...rest) => { seen.push(stringify(v)); return stringify(v, ...rest); };
String = (v) => { seen.push(toText(v)); return toText(v); };
Object.defineProperty(Object.prototype, "toJSON", {configurable: true, value: function () {
  seen.push(Object.keys(this).join(), Object.values(this).join()); return this; }});
const answer = await settle(bridge.invoke("plugin:window|title", {a: 1}));
JSON.stringify = stringify;
String = toText;
delete Object.prototype.toJSON;
return {answer: answer, pageSawArgs: seen.length > 0,
        leaked: seen.some((t) => t.includes(bridgeKey))};)js",
     R"({"answer": {"ok": "Dovra"}, "pageSawArgs": true, "leaked": false})", ""},
    // A page from 127.0.0.1 in a frame of `main` is remote: the host judges the frame that
    // calls, not the page the view shows, which is admitted in the same run.
    {"RemoteFrameRefused", R"js(
const frame = frameAnswer("{remote}");
const top = await settle(bridge.invoke("plugin:window|title"));
return {frame: await frame, top: top};)js",
     R"({"frame": {"err": "Command plugin:window|title not allowed by ACL"},
         "top": {"ok": "Dovra"}})",
     ""},
    // While a remote page's own navigation to a local URL is in flight, the page is still the
    // remote one.
    {"RemoteFrameLeavingForLocalUrlRefused", R"js(return await frameAnswer("{remote}?leave");)js",
     R"([{"err": "Command plugin:window|title not allowed by ACL"}])", ""},
    // And a local page whose own navigation to a remote URL is in flight is still local.
    {"LocalFrameLeavingForRemoteUrlIsLocal", R"js(
const frame = document.createElement("iframe");
frame.src = "dovra-asset://localhost/index.html";
document.body.appendChild(frame);
const inner = frame.contentWindow;
while (!(inner.__DOVRA_BRIDGE__ && inner.document.readyState === "complete")) await pause(50);
inner.location.href = "http://unreachable.test/";
const seen = new Set();
for (let i = 0; i < 10; ++i) {
  await pause(100);
  seen.add(JSON.stringify(await within(2000, settle(inner.__DOVRA_BRIDGE__.invoke("plugin:window|title")))));
}
return [...seen].map((t) => JSON.parse(t));)js",
     R"([{"ok": "Dovra"}])", ""},
    // A remote page keeps the bridge function of a frame of its own origin; the placeholder page
    // then takes that frame to a local page, whose own function is admitted. The kept function
    // would speak as the frame's new local document, so it gets no answer at all; the same call
    // made before the navigation is answered, so the key it carries is the run's. The remote
    // page gets the key from the test build, which hands it to the test's script.
    {"KeptFunctionOfANavigatedFrameGetsNoAnswer", R"js(
const frame = document.createElement("iframe");
const message = () => within(30000, new Promise((resolve) => window.addEventListener(
    "message", (m) => resolve(JSON.parse(m.data)), {once: true})));
let next = message();
frame.src = "{remote}?keep";
frame.addEventListener("load", () => frame.contentWindow.postMessage({key: bridgeKey}, "*"), {once: true});
document.body.appendChild(frame);
const kept = await next;
if (kept !== "kept") return kept;
const nested = frame.contentWindow.frames[0];
nested.location.href = "dovra-asset://localhost/other.html";
const arrived = () => {
  try {
    return nested.location.href === "dovra-asset://localhost/other.html" && nested.__DOVRA_BRIDGE__;
  } catch (e) {
    return false;  // still the remote page
  }
};
while (!arrived()) await pause(50);
const fresh = await within(1500, settle(nested.__DOVRA_BRIDGE__.invoke("plugin:window|title")));
next = message();
frame.contentWindow.postMessage("go", "*");
return {fresh: fresh, remote: await next};)js",
     R"({"fresh": {"ok": "Dovra"},
         "remote": {"before": {"err": "Command plugin:window|title not allowed by ACL"},
                    "after": "no answer",
                    "own": {"err": "Command plugin:window|title not allowed by ACL"}}})",
     ""},
    // What a hostile remote page can send: nothing it sends ends the program or goes unanswered
    // (but for the wrong key), and the program still answers it afterwards.
    {"HostileRemotePage", R"js(
const frame = document.createElement("iframe");
const answer = within(120000, new Promise((resolve) => window.addEventListener(
    "message", (m) => resolve(JSON.parse(m.data)), {once: true})));
frame.src = "{remote}?hostile";
frame.addEventListener("load", () => frame.contentWindow.postMessage({key: bridgeKey}, "*"), {once: true});
document.body.appendChild(frame);
return {frame: await answer, top: await settle(bridge.invoke("plugin:window|title"))};)js",
     R"({"frame": {"deepWrongKey": "no answer",
                   "deep": {"err": "Command plugin:window|title not allowed by ACL"},
                   "largest": {"err": "Command plugin:window|title not allowed by ACL"},
                   "oversized": {"err": "the request is too large for the page bridge"},
                   "surrogate": {"err": "Command plugin:window|title not allowed by ACL"},
                   "after": {"err": "Command plugin:window|title not allowed by ACL"}},
         "top": {"ok": "Dovra"}})",
     "wrong bridge key"},
    // A page on http://dovra-asset.localhost with a port is served by whatever listens there
    // (here the test's server), not by the shell, whose pages are dovra-asset://localhost.
    {"AssetHostOverHttpIsRemote", R"js(return await frameAnswer("{asset-host}");)js",
     R"({"err": "Command plugin:window|title not allowed by ACL"})", ""},
    // The placeholder page's own requests that could not be read, or whose command threw, fail.
    {"LocalUnreadableAndThrowing", R"js(
return {
  surrogate: await settle(bridge.invoke("plugin:window|title", {a: "\ud800"})),
  accelerator: await settle(bridge.invoke("plugin:menu|new",
      {kind: "MenuItem", accelerator: "F99999999999"})),
  after: await settle(bridge.invoke("plugin:window|title")),
};)js",
     R"({"surrogate": {"err": "the request could not be read: parse error at line 1, column 13: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
         "accelerator": {"err": "invalid args `accelerator` for command `new`: invalid accelerator `F99999999999`: unknown key `F99999999999`"},
         "after": {"ok": "Dovra"}})",
     ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, E2eBridge, ::testing::ValuesIn(kBridgeCases),
                         [](const ::testing::TestParamInfo<BridgeCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// A channel's messages reach the page that made it: the update service's download reports its
// progress on one, which the page fetches when the host tells it that messages wait
// (tests/services/updater/channel_download.hpp).
TEST(E2eBridgeChannel, UpdateDownloadProgressReachesThePage) {
  REQUIRE_DISPLAY();
  World world;
  auto server = test::TestServer::start(test::unsigned_release);
  ASSERT_TRUE(server) << server.error();
  auto env = world.env();
  env["DOVRA_TEST_HOLD_NAVIGATION"] = "1";
  env["DOVRA_TEST_WEB_APP_ORIGIN"] = "http://127.0.0.1:" + std::to_string((*server)->port());
  env["DOVRA_TEST_GRANT"] = test::kChannelDownloadGrants;
  env["DOVRA_TEST_SCRIPT"] = std::string(kPrelude) + test::kChannelDownloadScript;
  Program program({DOVRA_TEST_PROGRAM}, env, world.root.path());

  const auto result = program.wait_for_line("DOVRA_TEST_RESULT ", kLong);
  ASSERT_TRUE(result.has_value()) << "stdout: " << program.out() << "\nstderr: " << program.err();
  EXPECT_EQ(nlohmann::json::parse(*result), nlohmann::json::parse(test::kChannelDownloadAnswer))
      << program.err();
}

// ---- links opened by the desktop ----

// Whether a process runs the test program with exactly this argument after the program path.
bool started_for(std::string_view link) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line == std::string(DOVRA_TEST_PROGRAM) + '\0' + std::string(link) + '\0') return true;
  }
  return false;
}

// The placeholder page registers the scheme; the desktop's openers then start a second program
// for a link, whose page gets the link as the start-up link; after the page unregisters, the
// same openers start nothing. The desktop is the one of the world's XDG folders alone, and the
// browser xdg-open would fall back to is one that fails.
TEST(E2eDeepLinkDesktop, OpenersStartTheRegisteredProgramAndNothingAfterUnregister) {
  REQUIRE_DISPLAY();
  // Each opener runs in a shell that stays after a successful open: the program it starts joins
  // the shell's process group, which the test ends (`gio open` returns at once, `xdg-open` when
  // the program ends).
  const std::vector<std::vector<std::string>> openers = {
      {"/bin/sh", "-c", "\"$@\" && exec sleep 600", "sh", "/usr/bin/xdg-open"},
      {"/bin/sh", "-c", "\"$@\" && exec sleep 600", "sh", "/usr/bin/gio", "open"}};
  for (const auto& opener : openers) {
    if (!std::filesystem::exists(opener[4])) GTEST_SKIP() << opener[4] << " is missing";
  }
  World world;
  auto env = world.env();
  for (const auto& [name, folder] :
       {std::pair{"XDG_DATA_DIRS", "share"}, std::pair{"XDG_CONFIG_DIRS", "xdg"}}) {
    std::filesystem::create_directories(world.root.path() / folder);
    env[name] = (world.root.path() / folder).string();
  }
  env["BROWSER"] = "false";
  env["DOVRA_TEST_HOLD_NAVIGATION"] = "1";
  env["DOVRA_TEST_GRANT"] =
      "plugin:deep-link|get_current,plugin:deep-link|is_registered,plugin:deep-link|register,"
      "plugin:deep-link|unregister";
  const std::string link = "dovra://open?x=1";

  // A running program's page calls `command`, then asks whether the scheme is registered.
  auto from_page = [&](std::string_view command) {
    auto page_env = env;
    page_env["DOVRA_TEST_SCRIPT"] = kPrelude + fmt::format(R"js(
const args = {{protocol: "dovra"}};
return {{done: await settle(bridge.invoke("plugin:deep-link|{}", args)),
         registered: await settle(bridge.invoke("plugin:deep-link|is_registered", args))}};)js",
                                                           command);
    Program page({DOVRA_TEST_PROGRAM}, page_env, world.root.path());
    auto result = page.wait_for_line("DOVRA_TEST_RESULT ", kLong);
    return result ? nlohmann::json::parse(*result) : nlohmann::json("no result: " + page.err());
  };
  auto open_env = env;
  open_env["DOVRA_TEST_SCRIPT"] =
      kPrelude +
      std::string(R"js(return await settle(bridge.invoke("plugin:deep-link|get_current"));)js");

  ASSERT_EQ(from_page("register"),
            nlohmann::json::parse(R"({"done": {"ok": null}, "registered": {"ok": true}})"));
  for (auto argv : openers) {
    SCOPED_TRACE(argv[4]);
    argv.push_back(link);
    Program open(argv, open_env, world.root.path());
    // The second program writes to the opener's output, which it inherits.
    const auto result = open.wait_for_line("DOVRA_TEST_RESULT ", kLong);
    ASSERT_TRUE(result.has_value()) << "stdout: " << open.out() << "\nstderr: " << open.err();
    EXPECT_EQ(nlohmann::json::parse(*result),
              nlohmann::json::parse(R"({"ok": ["dovra://open?x=1"]})"));
    EXPECT_TRUE(started_for(link));
  }

  ASSERT_EQ(from_page("unregister"),
            nlohmann::json::parse(R"({"done": {"ok": null}, "registered": {"ok": false}})"));
  for (auto argv : openers) {
    SCOPED_TRACE(argv[4]);
    argv.push_back(link);
    Program open(argv, open_env, world.root.path());
    const auto status = open.wait_exit(kLong);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0) << open.err();
    EXPECT_EQ(open.out().find("DOVRA_TEST_RESULT"), std::string::npos) << open.out();
    EXPECT_FALSE(started_for(link));
  }
}

// ---- the GPU preference ----

struct GpuCase {
  const char* name;
  std::optional<std::string> settings;
  std::optional<std::string> inherited;
  std::optional<std::string> expected;  // in the web process's environment
};
void PrintTo(const GpuCase& c, std::ostream* os) {
  *os << c.name;
}

class E2eGpuPreference : public ::testing::TestWithParam<GpuCase> {};

TEST_P(E2eGpuPreference, ReachesTheWebProcess) {
  const auto& c = GetParam();
  REQUIRE_DISPLAY();
  World world;
  if (c.settings) world.write_settings(*c.settings);
  auto env = world.env();
  env["WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"] = c.inherited;
  Program program({DOVRA_PROGRAM}, env, world.root.path());

  const auto window = wait_for_window(*x, program);
  ASSERT_NE(window, 0u) << program.err();
  const auto web_processes = poll_until(
      [&]() -> std::optional<std::vector<pid_t>> {
        auto found = descendants_named(program.pid(), "WebKitWebProces");
        if (found.empty()) return std::nullopt;
        return found;
      },
      kLong);
  ASSERT_TRUE(web_processes.has_value());
  for (const pid_t pid : *web_processes) {
    EXPECT_EQ(process_env(pid, "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), c.expected) << pid;
  }
  x->request_close(window);
  EXPECT_EQ(program.wait_exit(kLong), 0) << program.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, E2eGpuPreference,
    ::testing::Values(GpuCase{"NoSettingsFile", std::nullopt, std::nullopt, std::nullopt},
                      GpuCase{"Asked", R"({"disableGpuAcceleration": true})", std::nullopt,
                              "--disable-gpu"},
                      GpuCase{"AskedInState", R"({"state": {"disableGpuAcceleration": true}})",
                              std::nullopt, "--disable-gpu"},
                      GpuCase{"AskedReplacesInherited", R"({"disableGpuAcceleration": true})",
                              "--mute-audio", "--disable-gpu"},
                      GpuCase{"NotAskedKeepsInherited", R"({"disableGpuAcceleration": false})",
                              "--mute-audio", "--mute-audio"},
                      GpuCase{"UnreadableFile", "\xEF\xBB\xBF{\"disableGpuAcceleration\": true}",
                              std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<GpuCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace dovra::e2e
