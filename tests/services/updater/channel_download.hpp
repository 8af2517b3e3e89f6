// The end-to-end tests' fixture for a channel reaching its page: the update service's download
// reports its progress on a channel the page made. The update server offers a newer release whose
// package is signed with no key, so the download is refused, but only once the package is there
// and every progress message is out. Used by the Linux program's and dovra.exe's tables.
#pragma once

#include <string>

#include "tests/support/http/test_server.hpp"

namespace dovra::test {

// The update server under the web application's origin: "/package" is the package, anything
// else the release document.
inline Reply unsigned_release(const Request& request) {
  if (request.target == "/package") return Reply::text("a package");
  const std::string host(request.header("Host").value_or(""));
  return Reply::text(R"({"version": "99.0.0", "url": "http://)" + host +
                     R"(/package", "signature": "not a signature"})");
}

// The page's script (an async function's body, after the tables' helpers `bridge`, `settle` and
// `within`): checks for the update, downloads it with a channel and returns what it saw.
inline constexpr const char* kChannelDownloadScript = R"js(
const update = await bridge.invoke("plugin:updater|check", {});
const events = [];
const finished = new Promise((resolve) => {
  window.channel = new bridge.Channel((m) => {
    events.push(m.event);
    if (m.event === "Finished") resolve();
  });
});
const download = await settle(bridge.invoke("plugin:updater|download",
                                            {rid: update.rid, onEvent: window.channel}));
await within(20000, finished);
return {version: update.version, events: events, download: download};)js";

// What the script returns when every message reached the page.
inline constexpr const char* kChannelDownloadAnswer =
    R"({"version": "99.0.0", "events": ["Started", "Progress", "Finished"],
        "download": {"err": "Invalid symbol 32, offset 3."}})";

// The test programs' settings for it (DOVRA_TEST_GRANT).
inline constexpr const char* kChannelDownloadGrants =
    "plugin:updater|check,plugin:updater|download";

}  // namespace dovra::test
