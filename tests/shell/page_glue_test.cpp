// The WebView2 page glue and the bridge script as a real engine runs them: Debian's Chromium,
// headless, loads a page that gets them as every document does, with a `window.chrome.webview`
// of the test's making over a message channel (whose messages arrive as trusted events, as the
// runtime's do) and the host's end played by the page. What the page found is read back from its
// DOM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/json/json.hpp"

namespace dovra::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/lib/chromium/chromium";

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A document's start as the backend makes it: its webview stand-in, the glue, the bridge script
// and the glue's post function taken off the window again.
std::string document_start(const std::string& glue, const std::string& bridge) {
  return "<script>\n"
         "const channel = new MessageChannel();\n"
         "window.host = channel.port1;\n"
         "window.chrome = {webview: {\n"
         "  postMessage: (m) => channel.port2.postMessage(m),\n"
         "  addEventListener: (t, f) => channel.port2.addEventListener(t, f)}};\n"
         "channel.port2.start();\n"
         "</script>\n<script>\n" +
         glue + "\n" + bridge + "\ntry { delete window.__dovra_post; } catch (e) {}\n</script>\n";
}

// What the page does; it writes its findings as JSON into <pre id="out">.
constexpr const char* kPageScript = R"js(
<script>
const bridge = window.__DOVRA_BRIDGE__;
const requests = [];
let arrived = null;
host.onmessage = (e) => { requests.push(e.data); if (arrived) arrived(); };
const next = () => new Promise((r) => { arrived = r; });
const settled = (p) => p.then((v) => ({ok: v}), (e) => ({err: e}));
const tick = () => new Promise((r) => setTimeout(r, 50));
(async () => {
  const out = {};
  const pageSaw = [];
  chrome.webview.addEventListener("message", (e) => pageSaw.push(e.data));

  // One call: the request names its document and a call id.
  let call = settled(bridge.invoke("plugin:window|title"));
  await next();
  const m = /^([0-9a-f]+)\.(\d+):(.*)$/.exec(requests[0]);
  out.request = m ? {document: m[1].length, id: m[2], text: JSON.parse(m[3]).cmd} : requests[0];
  const answer = (document, id, text) => "a" + document + "." + id + ":1" + JSON.stringify(text);
  // A forged answer dispatched by the page itself, one for another document (delivered as the
  // runtime would), then the real one: only the last settles the call.
  const forged = new MessageEvent("message", {data: answer(m[1], m[2], "forged")});
  Object.defineProperty(forged, "source", {value: chrome.webview});
  channel.port2.dispatchEvent(forged);
  host.postMessage(answer("0123456789abcdef", m[2], "another document"));
  await tick();
  host.postMessage(answer(m[1], m[2], "right"));
  out.call = await call;
  await tick();
  // The page's own listener saw what it dispatched itself, never the bridge's answers.
  out.pageSaw = pageSaw.map((t) => t.endsWith('"forged"') ? "its own" : t);

  // A frame inside a frame: its calls fail at once.
  const inner = await new Promise((resolve) => {
    window.innerResult = resolve;
    const outer = document.createElement("iframe");
    outer.srcdoc = "<iframe srcdoc='" + NESTED.replace(/&/g, "&amp;").replace(/'/g, "&#39;") + "'></iframe>";
    document.body.appendChild(outer);
  });
  out.nested = inner;
  document.getElementById("out").textContent = JSON.stringify(out);
})();
</script>
)js";

TEST(PageGlue, AnswersReachOnlyTheAskingDocumentAndNestedFramesFailAtOnce) {
  ASSERT_TRUE(fs::exists(kChromium)) << "Debian's chromium is not installed";
  const fs::path source = DOVRA_SOURCE_DIR;
  const std::string glue = file_text(source / "shell/win32/page_glue.js");
  std::string bridge = file_text(source / "shell/bridge_script.js");
  bridge.replace(bridge.find("%BRIDGE_KEY%"), 12, "k");
  ASSERT_FALSE(glue.empty());

  const std::string start = document_start(glue, bridge);
  std::string nested = start +
                       "<script>window.__DOVRA_BRIDGE__.invoke('plugin:window|title').then("
                       "(v) => top.innerResult({ok: v}), (e) => top.innerResult({err: e}));"
                       "</script>";
  // As a template literal inside a script element: no "</" may end the element early.
  std::string escaped;
  for (std::size_t i = 0; i < nested.size(); ++i) {
    const char c = nested[i];
    if (c == '\\' || c == '`' || c == '$' || (c == '/' && i > 0 && nested[i - 1] == '<')) {
      escaped += '\\';
    }
    escaped += c;
  }
  // A script error shows in the output instead of a silent empty result.
  std::string page =
      "<!DOCTYPE html><html><body><pre id=\"out\"></pre>\n"
      "<script>window.onerror = (m) => { document.getElementById('out')"
      ".textContent = JSON.stringify({error: String(m)}); };</script>\n" +
      start + "<script>const NESTED = `" + escaped + "`;</script>\n" + kPageScript +
      "</body></html>\n";
  const fs::path folder = fs::temp_directory_path() / ("dovra-glue-" + std::to_string(getpid()));
  fs::create_directories(folder / "profile");
  std::ofstream(folder / "page.html", std::ios::binary) << page;

  // Without its sandbox only as root, where Chromium will not start with it.
  const std::string command = std::string(kChromium) + " --headless=new" +
                              (geteuid() == 0 ? " --no-sandbox" : "") +
                              " --disable-gpu --no-first-run"
                              " --disable-background-networking --disable-component-update"
                              " --disable-sync --virtual-time-budget=10000 --user-data-dir=" +
                              (folder / "profile").string() + " --dump-dom file://" +
                              (folder / "page.html").string() + " 2>/dev/null";
  std::string dom;
  {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::array<char, 4096> buffer;
    while (const std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get())) {
      dom.append(buffer.data(), n);
    }
  }
  fs::remove_all(folder);
  const auto from = dom.find("<pre id=\"out\">");
  const auto to = dom.find("</pre>", from);
  ASSERT_NE(from, std::string::npos) << dom;
  auto found = json::Value::parse(dom.substr(from + 14, to - from - 14), nullptr, false);
  ASSERT_FALSE(found.is_discarded()) << dom.substr(from, 2000);
  EXPECT_EQ(found["request"],
            json::Value::parse(R"({"document": 32, "id": "1", "text": "plugin:window|title"})"));
  EXPECT_EQ(found["call"], json::Value::parse(R"({"ok": "right"})"));
  EXPECT_EQ(found["pageSaw"], json::Value::parse(R"(["its own"])"));
  EXPECT_EQ(found["nested"],
            json::Value::parse(
                R"({"err": "the page bridge does not reach a frame inside another frame"})"));
}

}  // namespace
}  // namespace dovra::shell
