// dovra.exe end to end under wine, on the stand-in WebView2 runtime: the window, the user data
// folder, the placeholder served from the asset host and the navigation to the web application,
// the page bridge from local and remote pages and frames, the offline page and its retries, and
// the exit after the window is closed. The stand-in raises what a page, the network or the user
// would; the program's answers are read from its records.
#include <winsock2.h>  // before windows.h

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/shell/win32/piped_program.hpp"
#include "tests/shell/win32/standin_client.hpp"

namespace dovra::testing {
namespace {

constexpr const char* kAssetPage = "http://dovra-asset.localhost/index.html";
constexpr const char* kWebApp = "https://dovra.app/";
// The name the page glue gives a document, as the test's pages use it.
const std::string kDocument = "d0c.";

// dovra.exe started on the stand-in, what it writes collected.
std::unique_ptr<PipedProgram> start_on_standin(const StandinLink& link) {
  SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
                          full_path(DOVRA_WV2_STANDIN_FOLDER).c_str());
  SetEnvironmentVariableW(L"DOVRA_WV2_STANDIN", wide(link.address()).c_str());
  return std::make_unique<PipedProgram>(full_path(DOVRA_PROGRAM));
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A started program whose web view is set up: the records of its start-up are taken, the bridge
// key read from the script it added.
class DovraOnStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listening = StandinLink::listen();
    ASSERT_TRUE(listening) << listening.error();
    link = std::move(*listening);
    program = start_on_standin(*link);
    ASSERT_TRUE(program->started());
    environment = link->next("environment_requested");
    ASSERT_TRUE(environment) << program->output();
    auto script = link->next("script_added");
    ASSERT_TRUE(script) << program->output();
    const std::string text = (*script)["script"].get<std::string>();
    const auto at = text.find("var key = \"");
    ASSERT_NE(at, std::string::npos);
    key = text.substr(at + 11, 20);
    first_navigation = link->next("navigate");
    ASSERT_TRUE(first_navigation) << program->output();
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& r : link->records()) std::cerr << r.dump().substr(0, 300) << "\n";
      std::cerr << "stderr: " << program->output() << "\n";
    }
  }

  // The bridge's request text as the page script writes it.
  std::string request(int call, const std::string& cmd, const std::string& with_key = "") const {
    return kDocument + std::to_string(call) + ":{\"key\":\"" + (with_key.empty() ? key : with_key) +
           "\",\"cmd\":\"" + cmd + "\",\"args\":{}}";
  }

  std::unique_ptr<StandinLink> link;
  std::unique_ptr<PipedProgram> program;
  std::optional<Json> environment, first_navigation;
  std::string key;
};

TEST_F(DovraOnStandin, WindowPlaceholderWebAppAndExitAfterClose) {
  // The user data folder, made by the program before the runtime was asked.
  const std::string folder = (*environment)["user_data_folder"].get<std::string>();
  EXPECT_TRUE(folder.ends_with("\\com.dovra.desktop")) << folder;
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(wide(folder))));

  auto window = link->command({{"cmd", "window"}});
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)["title"], "Dovra");
  EXPECT_EQ((*window)["parent_is_window"], true);
  EXPECT_EQ((*window)["visible"], true);
  EXPECT_EQ((*window)["dpi"], 96);
  EXPECT_EQ((*window)["client"], (Json{{"width", 1200}, {"height", 800}}));
  EXPECT_EQ((*window)["class_icon"], (Json{{"width", 32}, {"height", 32}}));
  EXPECT_EQ((*window)["class_icon_small"], (Json{{"width", 16}, {"height", 16}}));

  // No white flash: the placeholder's colour before the first navigation; the web view fills
  // the client area.
  auto state = link->command({{"cmd", "state"}});
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["background"], (Json{{"r", 0x31}, {"g", 0x33}, {"b", 0x38}, {"a", 255}}));
  EXPECT_EQ((*state)["bounds"], (Json{{"left", 0}, {"top", 0}, {"right", 1200}, {"bottom", 800}}));
  EXPECT_EQ((*state)["filters"], Json::parse(R"([{"uri": "*://*.localhost/*", "context": 0},
                                                 {"uri": "*://*.localhost:*/*", "context": 0}])"));
  ASSERT_FALSE(link->records("background").empty());

  // The placeholder, served byte for byte from the asset host, then the web application.
  EXPECT_EQ((*first_navigation)["uri"], kAssetPage);
  auto page = link->command({{"cmd", "request"}, {"uri", kAssetPage}});
  ASSERT_TRUE(page);
  ASSERT_EQ((*page)["matched"], true);
  const Json& response = (*page)["response"];
  EXPECT_EQ(response["status"], 200);
  EXPECT_EQ(response["reason"], "OK");
  EXPECT_EQ(response["headers"], Json::parse(R"([["Content-Type", "text/html"]])"));
  EXPECT_EQ(decode_body(response), file_bytes(DOVRA_PLACEHOLDER_PAGE));
  // The asset host on another scheme or port is refused, never left to the network (where any
  // program on loopback may answer); another .localhost host is left to the network, and a host
  // outside .localhost never reaches the program.
  for (const char* elsewhere :
       {"https://dovra-asset.localhost/", "http://dovra-asset.localhost:8443/index.html"}) {
    auto refused = link->command({{"cmd", "request"}, {"uri", elsewhere}});
    ASSERT_TRUE(refused);
    ASSERT_EQ((*refused)["matched"], true);
    EXPECT_EQ((*refused)["response"]["status"], 403) << elsewhere;
  }
  auto other = link->command({{"cmd", "request"}, {"uri", "http://other.localhost/x"}});
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["matched"], true);
  EXPECT_EQ((*other)["response"], nullptr);
  auto outside = link->command({{"cmd", "request"}, {"uri", "https://dovra.app/index.html"}});
  ASSERT_TRUE(outside);
  EXPECT_EQ((*outside)["matched"], false);

  ASSERT_TRUE(link->command({{"cmd", "navigation"}, {"uri", kAssetPage}}));
  auto web_app = link->next("navigate");
  ASSERT_TRUE(web_app);
  EXPECT_EQ((*web_app)["uri"], kWebApp);

  // The web view follows the window's size.
  const HWND top = reinterpret_cast<HWND>((*window)["window"].get<std::uintptr_t>());
  RECT outer{};
  ASSERT_TRUE(GetWindowRect(top, &outer));
  ASSERT_TRUE(SetWindowPos(top, nullptr, 0, 0, outer.right - outer.left - 200,
                           outer.bottom - outer.top - 100, SWP_NOMOVE | SWP_NOZORDER));
  auto resized = link->next("bounds", 30s, [](const Json& r) { return r["right"] == 1000; });
  ASSERT_TRUE(resized);
  EXPECT_EQ((*resized)["bottom"], 700);

  // A page's window.open opens nothing, as on GTK.
  auto opened = link->command({{"cmd", "new_window"}, {"uri", "https://elsewhere.test/"}});
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["handled"], true);
  EXPECT_EQ((*opened)["new_window"], false);

  // Closing the window ends the program with status 0, the controller closed first.
  ASSERT_TRUE(link->command({{"cmd", "close"}}));
  EXPECT_TRUE(link->next("controller_closed"));
  EXPECT_TRUE(link->wait_closed());
  EXPECT_EQ(program->wait(30s), DWORD{0});
  for (const auto& r : link->records()) EXPECT_FALSE(r.contains("wrong_thread")) << r;
}

// The user closes the window while its web view is still being made: that is no start-up
// failure; the program ends as after any last window's close, status 0 after its clean-up.
TEST(DovraOnStandinStartUp, WindowClosedWhileItsWebViewIsMadeEndsNormally) {
  auto listening = StandinLink::listen();
  ASSERT_TRUE(listening) << listening.error();
  SetEnvironmentVariableW(L"DOVRA_WV2_STANDIN_USER_CLOSE", L"controller");
  auto program = start_on_standin(**listening);
  SetEnvironmentVariableW(L"DOVRA_WV2_STANDIN_USER_CLOSE", nullptr);
  ASSERT_TRUE(program->started());
  EXPECT_TRUE((*listening)->next("controller_held")) << program->output();
  EXPECT_EQ(program->wait(60s), DWORD{0}) << program->output();
  EXPECT_EQ(program->output().find("Failed to setup app"), std::string::npos) << program->output();
  EXPECT_TRUE((*listening)->records("controller_created").empty());
}

struct BridgeCall {
  const char* name;
  std::string source;      // the sending document; "frame:" + URL for a frame of the top document
  std::string text;        // the page's message
  std::size_t pad;         // spaces after the text
  Json answer;             // the post back ({"target", "kind", "text"}), null for none
  bool then_load = false;  // a new document comes into the sender before the answer is made
};

TEST_F(DovraOnStandin, BridgeAnswersByTheSendersOriginAndOnlyToTheSender) {
  auto frame =
      link->command({{"cmd", "frame"}, {"name", "pane"}, {"source", "https://remote.test/f"}});
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["handlers"], 1);
  const int pane = (*frame)["frame"].get<int>();
  const std::string local = kAssetPage, remote = "https://remote.test/page";
  const auto refused = [](int call, const std::string& cmd) {
    return "a" + kDocument + std::to_string(call) + ":0\"Command " + cmd + " not allowed by ACL\"";
  };
  const std::vector<BridgeCall> calls = {
      {"LocalGranted",
       local,
       request(1, "plugin:window|title"),
       0,
       {{"target", "top"}, {"kind", "string"}, {"text", "ad0c.1:1\"Dovra\""}}},
      {"LocalRefused",
       local,
       request(2, "plugin:window|set_title"),
       0,
       {{"target", "top"}, {"kind", "string"}, {"text", refused(2, "plugin:window|set_title")}}},
      {"RemotePage",
       remote,
       request(3, "plugin:window|title"),
       0,
       {{"target", "top"}, {"kind", "string"}, {"text", refused(3, "plugin:window|title")}}},
      {"RemotePageRefused",
       remote,
       request(4, "plugin:window|set_title"),
       0,
       {{"target", "top"}, {"kind", "string"}, {"text", refused(4, "plugin:window|set_title")}}},
      {"RemoteFrame",
       "frame:",
       request(5, "plugin:window|title"),
       0,
       {{"target", pane}, {"kind", "string"}, {"text", refused(5, "plugin:window|title")}}},
      // A local URL claimed by a remote frame's page changes nothing: the frame's document is
      // what the runtime reports.
      {"RemoteFrameRefused",
       "frame:",
       request(6, "plugin:window|set_title"),
       0,
       {{"target", pane}, {"kind", "string"}, {"text", refused(6, "plugin:window|set_title")}}},
      {"WrongKey", local, request(7, "plugin:window|title", std::string(20, 'A')), 0, nullptr},
      {"Unreadable",
       local,
       "d0c.8:{\"key\":\"" + key + "\",\"cmd\":",
       0,
       {{"target", "top"},
        {"kind", "string"},
        {"text", "ad0c.8:0\"the request could not be read: the command name is not a string\""}}},
      // More than 64 MiB: a granted call followed by blanks.
      {"Oversized",
       local,
       request(9, "plugin:window|title"),
       64 * 1024 * 1024,
       {{"target", "top"},
        {"kind", "string"},
        {"text", "ad0c.9:0\"the request is too large for the page bridge\""}}},
      // The answer belongs to the document that asked: one that has come after it (perhaps of
      // another origin) does not get it.
      {"AskerLeftTheTop", local, request(10, "plugin:window|title"), 0, nullptr, true},
      {"AskerLeftTheFrame", "frame:", request(11, "plugin:window|title"), 0, nullptr, true},
  };
  int probe = 100;
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    Json message = {
        {"cmd", "message"}, {"text", c.text}, {"pad", c.pad}, {"then_load", c.then_load}};
    if (c.source == "frame:") {
      message["frame"] = pane;
    } else {
      message["source"] = c.source;
    }
    ASSERT_TRUE(link->command(message, 120s));
    // A granted call from the local page after each: whatever the case answered comes before
    // the probe's answer.
    ++probe;
    ASSERT_TRUE(link->command(
        {{"cmd", "message"}, {"source", local}, {"text", request(probe, "plugin:window|title")}}));
    std::vector<Json> posts;
    for (;;) {
      auto post = link->next("post");
      ASSERT_TRUE(post);
      post->erase("record");
      if ((*post)["text"] == "a" + kDocument + std::to_string(probe) + ":1\"Dovra\"") break;
      posts.push_back(*post);
    }
    EXPECT_EQ(posts, c.answer.is_null() ? std::vector<Json>{} : std::vector<Json>{c.answer});
  }
  EXPECT_NE(program->output().find("wrong bridge key"), std::string::npos) << program->output();
}

TEST_F(DovraOnStandin, OfflinePageOnAFailedNavigationRetriesAndReloadsOnF5) {
  ASSERT_TRUE(link->command({{"cmd", "navigation"}, {"uri", kAssetPage}}));
  ASSERT_TRUE(link->next("navigate", 30s, [](const Json& r) { return r["uri"] == kWebApp; }));
  // The web application cannot be reached: its host name is not found.
  ASSERT_TRUE(
      link->command({{"cmd", "navigation"},
                     {"uri", kWebApp},
                     {"success", false},
                     {"error", 13}}));  // COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED
  auto offline = link->next("navigate_to_string");
  ASSERT_TRUE(offline);
  const std::string html = (*offline)["html"].get<std::string>();
  EXPECT_NE(html.find("data-href=\"https://dovra.app/\""), std::string::npos) << html;
  EXPECT_NE(html.find("could not be found"), std::string::npos) << html;
  // It tries again by itself.
  auto retry = link->next("navigate");
  ASSERT_TRUE(retry);
  EXPECT_EQ((*retry)["uri"], kWebApp);
  // F5 tries again at once.
  auto f5 = link->command({{"cmd", "key"}, {"key", VK_F5}});
  ASSERT_TRUE(f5);
  EXPECT_EQ((*f5)["handled"], true);
  auto reload = link->next("navigate");
  ASSERT_TRUE(reload);
  EXPECT_EQ((*reload)["uri"], kWebApp);
  // A cancelled navigation is not a failure: no offline page for it.
  ASSERT_TRUE(link->command({{"cmd", "navigation"},
                             {"uri", kWebApp},
                             {"success", false},
                             {"error", 14}}));  // OPERATION_CANCELED
  ASSERT_TRUE(link->command({{"cmd", "navigation"}, {"uri", kWebApp}}));
  // On the web application, Ctrl+R reloads it.
  auto ctrl_r = link->command({{"cmd", "key"}, {"key", 'R'}, {"ctrl", true}});
  ASSERT_TRUE(ctrl_r);
  EXPECT_EQ((*ctrl_r)["handled"], true);
  EXPECT_TRUE(link->next("reload"));
  ASSERT_TRUE(link->command({{"cmd", "close"}}));
  EXPECT_TRUE(link->wait_closed());
  EXPECT_EQ(link->records("navigate_to_string").size(), 1u);
  EXPECT_EQ(program->wait(30s), DWORD{0});
}

// The offline page stands for the failure of the newest main-frame navigation to a web page
// only: at start-up the placeholder's navigation is replaced by the web application's (the
// runtime completes it as aborted), a navigation may become a download, and the shell's own
// hosts are never web pages. None of these shows it; a real failure after them does.
TEST_F(DovraOnStandin, OfflinePageOnlyForTheNewestWebNavigationThatFailed) {
  ASSERT_TRUE(link->next("navigate", 30s, [](const Json& r) { return r["uri"] == kWebApp; }));
  const std::vector<Json> steps = {
      // Start-up: the placeholder in flight, replaced by the web application.
      {{"cmd", "navigation"}, {"uri", kAssetPage}, {"complete", false}},
      {{"cmd", "navigation"}, {"uri", kWebApp}},
      // A download link in the web application.
      {{"cmd", "navigation"}, {"uri", "https://dovra.app/file.zip"}, {"download", true}},
      // A link clicked while a page loads.
      {{"cmd", "navigation"}, {"uri", "https://dovra.app/a"}, {"complete", false}},
      {{"cmd", "navigation"}, {"uri", "https://dovra.app/b"}},
      // The shell's own page cannot be found.
      {{"cmd", "navigation"}, {"uri", kAssetPage}, {"success", false}, {"error", 13}},
  };
  for (const auto& step : steps) {
    auto done = link->command(step);
    ASSERT_TRUE(done) << step;
    EXPECT_EQ((*done)["cancelled"], false) << step;
  }
  EXPECT_TRUE(link->records("navigate_to_string").empty());
  // The start-up made two navigations (the placeholder and the web application), and nothing
  // since has navigated again.
  EXPECT_EQ(link->records("navigate").size(), 2u);

  ASSERT_TRUE(link->command({{"cmd", "navigation"},
                             {"uri", "https://dovra.app/c"},
                             {"success", false},
                             {"error", 12}}));  // CANNOT_CONNECT
  auto offline = link->next("navigate_to_string");
  ASSERT_TRUE(offline);
  EXPECT_NE((*offline)["html"].get<std::string>().find("data-href=\"https://dovra.app/c\""),
            std::string::npos);
  auto retry = link->next("navigate");
  ASSERT_TRUE(retry);
  EXPECT_EQ((*retry)["uri"], "https://dovra.app/c");
}

// An engine process that ends leaves no blank window: after a renderer's end the page is loaded
// again; after the browser process's, a new web view in the same window shows the same page.
TEST_F(DovraOnStandin, AnEngineProcessThatEndsLeavesNoBlankWindow) {
  ASSERT_TRUE(link->command({{"cmd", "navigation"}, {"uri", kAssetPage}}));
  ASSERT_TRUE(link->command({{"cmd", "navigation"}, {"uri", kWebApp}}));
  auto renderer = link->command({{"cmd", "process_failed"}, {"kind", 1}});
  ASSERT_TRUE(renderer);
  EXPECT_EQ((*renderer)["handlers"], 1);
  EXPECT_TRUE(link->next("reload"));

  ASSERT_TRUE(link->command({{"cmd", "process_failed"}, {"kind", 0}}));
  ASSERT_TRUE(link->next("controller_created"));
  ASSERT_TRUE(link->next("controller_created")) << "no new web view";
  auto shown = link->next("navigate", 30s, [](const Json& r) { return r["view"] == 2; });
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["uri"], kWebApp);
  // The new web view is the window's: its pages reach the bridge.
  ASSERT_TRUE(link->command(
      {{"cmd", "message"}, {"source", kAssetPage}, {"text", request(1, "plugin:window|title")}}));
  auto answer = link->next("post", 30s, [](const Json& r) { return r["text"] != nullptr; });
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["text"], "a" + kDocument + "1:1\"Dovra\"");
  ASSERT_TRUE(link->command({{"cmd", "close"}}));
  EXPECT_TRUE(link->wait_closed());
  EXPECT_EQ(program->wait(30s), DWORD{0});
}

// A loopback port of this process's own, which records whether anything connected to it.
class LoopbackListener {
 public:
  LoopbackListener() {
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    listen(socket_, 4);
    int length = sizeof at;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&at), &length);
    port_ = ntohs(at.sin_port);
  }
  ~LoopbackListener() { closesocket(socket_); }
  int port() const { return port_; }
  bool connected() const {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(socket_, &ready);
    timeval none{};
    return select(0, &ready, nullptr, nullptr, &none) > 0;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  int port_ = 0;
};

// The asset host on a port the shell does not serve is some other program's: a frame's
// navigation there is cancelled before any request leaves (a cross-origin frame's requests pass
// no resource filter), the top document's too, and a document that claims that origin has no
// local rights.
TEST_F(DovraOnStandin, TheAssetHostOnAnotherPortIsNeitherLoadedNorLocal) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  LoopbackListener server;
  ASSERT_NE(server.port(), 0);
  const std::string elsewhere =
      "http://dovra-asset.localhost:" + std::to_string(server.port()) + "/";
  ASSERT_TRUE(link->command({{"cmd", "navigation"}, {"uri", kAssetPage}}));
  auto frame =
      link->command({{"cmd", "frame"}, {"name", "pane"}, {"source", "https://remote.test/f"}});
  ASSERT_TRUE(frame);
  const int pane = (*frame)["frame"].get<int>();

  auto moved = link->command({{"cmd", "frame_navigation"}, {"frame", pane}, {"uri", elsewhere}});
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["cancelled"], true);
  auto top = link->command({{"cmd", "navigation"}, {"uri", elsewhere}});
  ASSERT_TRUE(top);
  EXPECT_EQ((*top)["cancelled"], true);
  EXPECT_FALSE(server.connected());

  ASSERT_TRUE(link->command({{"cmd", "message"},
                             {"frame", pane},
                             {"source", elsewhere},
                             {"text", request(1, "plugin:window|title")}}));
  auto answer = link->next("post");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["target"], pane);
  EXPECT_EQ((*answer)["text"],
            "a" + kDocument + "1:0\"Command plugin:window|title not allowed by ACL\"");
}

}  // namespace
}  // namespace dovra::testing
