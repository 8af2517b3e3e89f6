// Page requests as the window receives them: the input is a stream of channel frames, each read
// by the channel's own decoder and handed to the real request path on the headless backend (key
// check, reading, access decision, dispatch). The page's URL is the one its frame names.
//
// Every request goes to two applications: one with the built-in access table, and one whose table
// admits every command of the shell's core services from the window `main`, so that arbitrary
// arguments reach each handler. The host services are left out of the second: their commands
// write the user's files or the desktop's handler database, or go to the network.
//
// A request text that starts `{"key":""` gets the run's key there; it must then be answered. Any
// other request must not be, since it cannot carry the key.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "shell/app.hpp"
#include "shell/gtk/bridge_channel.hpp"
#include "shell/headless/headless_backend.hpp"

namespace {

using namespace dovra;

using Harness = shell::HeadlessBackend::Started;

Harness make_harness(bool grant_core) {
  auto context = config::assemble(config::embedded_assets());
  if (!context) std::abort();
  if (grant_core) {
    auto& allowed = context->permissions.access.allowed;
    const shell::GrantEntry entry{{true, {}}, {"main"}, {}, std::nullopt};
    for (const auto& [key, manifest] : context->permissions.manifests) {
      if (!key.starts_with("core:")) continue;
      for (const auto& [id, permission] : manifest.permissions) {
        for (const auto& command : permission.allowed_commands) {
          allowed["plugin:" + key.substr(5) + "|" + command] = {entry};
        }
      }
    }
  }
  auto started = shell::HeadlessBackend::start_app(std::move(*context));
  if (!started) std::abort();
  return std::move(*started);
}

// The applications, made anew now and then so that what the inputs leave behind (resources,
// listeners, closed windows) does not pile up.
Harness& harness(bool grant_core) {
  static Harness apps[2];
  static unsigned uses = 0;
  if (++uses % 2000 == 0 || !apps[grant_core].app) apps[grant_core] = make_harness(grant_core);
  return apps[grant_core];
}

void send(Harness& h, std::string url, std::string text) {
  constexpr std::string_view kKeyMarker = R"({"key":"")";
  const bool keyed = text.starts_with(kKeyMarker);
  if (keyed) text.insert(kKeyMarker.size() - 1, h.app->bridge().key());
  if (!h.backend->page("main")) return;  // the page closed its own window
  h.backend->load("main", std::move(url));
  auto reply = h.backend->call_text(*h.app, "main", std::move(text),
                                    keyed ? std::chrono::seconds(20) : std::chrono::seconds(0));
  if (keyed != reply.has_value()) std::abort();
  if (reply && !reply->ok && !reply->value.is_string()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (in.size() >= 4) {
    std::uint32_t length;
    std::memcpy(&length, in.data(), 4);
    in.remove_prefix(4);
    if (length > in.size()) break;
    auto request = dovra::shell::bridge_channel::decode_request(std::string(in.substr(0, length)));
    in.remove_prefix(length);
    if (!request) continue;
    for (const bool grant_core : {false, true}) {
      send(harness(grant_core), request->url, std::string(request->text()));
    }
  }
  return 0;
}
