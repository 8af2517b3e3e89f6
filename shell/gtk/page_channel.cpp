// The host's end of the page channels (bridge_channel.hpp): a web process asks its web view for
// one when it creates a page, and each request that arrives on it goes to the bridge, whose
// answer goes back on the same channel.
#include <gio/gunixfdlist.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "shell/bridge_limits.hpp"
#include "shell/gtk/gtk_private.hpp"

namespace dovra::shell::gtk {

// A view's web process asks for its page channel when it creates the page; the view hands it one
// end of a new socket pair.
gboolean GtkBackend::on_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  if (g_strcmp0(webkit_user_message_get_name(message), "dovra-channel") != 0) return FALSE;
  WindowRecord* record = nullptr;
  for (auto& [name, candidate] : backend->windows_) {
    if (candidate.view == view) {
      record = &candidate;
      break;
    }
  }
  int ends[2];
  if (record == nullptr || backend->app_ == nullptr ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    webkit_user_message_send_reply(message, webkit_user_message_new("dovra-channel", nullptr));
    return TRUE;
  }
  // The list takes the web process's end.
  GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new_from_array(&ends[1], 1));
  std::erase_if(record->channels, [](const auto& channel) { return channel->closed(); });
  const std::string label = record->label;
  auto endpoint = bridge_channel::Endpoint::open(
      ends[0],
      [backend, label](bridge_channel::Endpoint& from, std::string&& body) {
        backend->on_request(label, from.weak_from_this(), std::move(body));
      },
      [] {});
  record->channels.push_back(endpoint);
  webkit_user_message_send_reply(
      message, webkit_user_message_new_with_fd_list("dovra-channel", nullptr, fds.get()));
  return TRUE;
}

void GtkBackend::on_request(const std::string& label,
                            const std::weak_ptr<bridge_channel::Endpoint>& from, std::string body) {
  if (app_ == nullptr) return;
  auto answer = [from](std::uint32_t id, const BridgeReply& reply) {
    auto endpoint = from.lock();
    if (!endpoint) return;  // the view or its web process is gone
    auto frame = bridge_channel::encode(bridge_channel::Answer{
        id, reply.ok, reply.value.dump(-1, ' ', false, json::Value::error_handler_t::replace)});
    if (!frame) {
      frame = bridge_channel::encode(
          bridge_channel::Answer{id, false, json::Value(kAnswerTooLarge).dump()});
    }
    endpoint->send(std::move(*frame));
  };
  const auto id = bridge_channel::request_id(body);
  auto decoded = bridge_channel::decode_request(std::move(body));
  if (!decoded) {
    if (id) answer(*id, BridgeReply{false, json::Value(kUnreadableRequest)});
    return;
  }
  app_->bridge().handle_request_text(
      std::move(decoded->body), decoded->text_at, std::move(decoded->url), label,
      [answer, id = decoded->id](BridgeReply reply) { answer(id, reply); });
}

}  // namespace dovra::shell::gtk
