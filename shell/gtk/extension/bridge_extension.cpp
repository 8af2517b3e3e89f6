// Web-process side of the page bridge. For each frame's new document it installs a native
// function in the frame's main world; the bridge script posts page requests over it. Each
// request goes to the UI process with the URL of the frame that made it, read when the call is
// made, and the answer settles the page's promise in that same frame. Requests and answers
// travel over the page's private channel (bridge_channel.hpp), which the web view hands to this
// process when the page is created.
//
// A frame can keep another frame's function and call it after that frame has navigated
// elsewhere; the function would then speak for a document that never received it. Every
// function therefore remembers the document generation of its frame and refuses calls once the
// frame has moved on.
#include <webkit2/webkit-web-extension.h>

#include <gio/gunixfdlist.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "shell/gtk/bridge_channel.hpp"

namespace {

WebKitWebExtension* extension = nullptr;
// A script world of our own: the page's scripts cannot change how it sees the document.
WebKitScriptWorld* reader_world = nullptr;
// Frame id -> generation of its current document.
std::map<guint64, std::uint64_t> generations;

struct FunctionData {
  guint64 page_id;
  guint64 frame_id;
  std::uint64_t generation;
  WebKitFrame* frame;  // weak: cleared when the frame goes
  // Reads document.URL in our own world; made on the first call, for this document only.
  JSCValue* url_reader = nullptr;
};

void forget_frame(gpointer data, GObject*) {
  static_cast<FunctionData*>(data)->frame = nullptr;
}

void free_function_data(gpointer data) {
  auto* fd = static_cast<FunctionData*>(data);
  if (fd->frame != nullptr) g_object_weak_unref(G_OBJECT(fd->frame), forget_frame, fd);
  if (fd->url_reader != nullptr) g_object_unref(fd->url_reader);
  delete fd;
}

struct PendingCall {
  JSCValue* resolve;
  JSCValue* reject;
};

// A page's channel to its web view: requests written before the view has handed it over wait in
// `queued`.
struct PageChannel {
  std::shared_ptr<dovra::shell::bridge_channel::Endpoint> endpoint;
  std::string queued;
  bool lost = false;
  std::uint32_t next_id = 1;
  std::map<std::uint32_t, PendingCall> pending;

  void drop_pending() {
    for (auto& [id, call] : pending) {
      g_object_unref(call.resolve);
      g_object_unref(call.reject);
    }
    pending.clear();
  }
  ~PageChannel() {
    if (endpoint) endpoint->close();
    drop_pending();
  }
};

// Page id -> its channel.
std::map<guint64, std::unique_ptr<PageChannel>> channels;

void settle(PageChannel& channel, std::string_view body) {
  auto answer = dovra::shell::bridge_channel::decode_answer(body);
  if (!answer) return;
  auto it = channel.pending.find(answer->id);
  if (it == channel.pending.end()) return;
  const PendingCall call = it->second;
  channel.pending.erase(it);
  JSCValue* ignored = jsc_value_function_call(answer->ok ? call.resolve : call.reject,
                                              G_TYPE_STRING, answer->text.c_str(), G_TYPE_NONE);
  if (ignored != nullptr) g_object_unref(ignored);
  g_object_unref(call.resolve);
  g_object_unref(call.reject);
}

void channel_handed_over(GObject* source, GAsyncResult* result, gpointer data) {
  const guint64 page_id = GPOINTER_TO_SIZE(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (error != nullptr) g_error_free(error);
  auto it = channels.find(page_id);
  if (it == channels.end()) {
    if (reply != nullptr) g_object_unref(reply);
    return;
  }
  PageChannel& channel = *it->second;
  GUnixFDList* fds = reply != nullptr ? webkit_user_message_get_fd_list(reply) : nullptr;
  const int fd = fds != nullptr && g_unix_fd_list_get_length(fds) == 1
                     ? g_unix_fd_list_get(fds, 0, nullptr)
                     : -1;
  if (reply != nullptr) g_object_unref(reply);
  if (fd < 0) {
    // No channel: the page's requests get no answer.
    channel.lost = true;
    channel.queued.clear();
    channel.drop_pending();
    return;
  }
  channel.endpoint = dovra::shell::bridge_channel::Endpoint::open(
      fd,
      [&channel](dovra::shell::bridge_channel::Endpoint&, std::string&& body) {
        settle(channel, body);
      },
      [&channel] {
        channel.lost = true;
        channel.drop_pending();
      });
  if (!channel.queued.empty()) channel.endpoint->send(std::exchange(channel.queued, {}));
}

void page_gone(gpointer data, GObject*) {
  channels.erase(GPOINTER_TO_SIZE(data));
}

void page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  const guint64 page_id = webkit_web_page_get_id(page);
  channels[page_id] = std::make_unique<PageChannel>();
  g_object_weak_ref(G_OBJECT(page), page_gone, GSIZE_TO_POINTER(page_id));
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("dovra-channel", nullptr),
                                       nullptr, channel_handed_over, GSIZE_TO_POINTER(page_id));
}

// The URL of the document the frame shows now. webkit_frame_get_uri is no good here: while a
// navigation of the frame is in flight it already gives the navigation's target, so a remote page
// that starts leaving for a local URL would speak as that local page until the load ends.
// The reader function is compiled once per document; calls of a function made for an older
// document never get here, so it always reads the document it was made in.
std::string document_url(FunctionData& fd) {
  if (fd.url_reader == nullptr) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(fd.frame, reader_world);
    JSCValue* reader = jsc_context_evaluate(context, "(function () { return document.URL; })", -1);
    if (reader != nullptr && jsc_value_is_function(reader)) {
      fd.url_reader = reader;
    } else if (reader != nullptr) {
      g_object_unref(reader);
    }
    g_object_unref(context);
    if (fd.url_reader == nullptr) return {};
  }
  JSCValue* value = jsc_value_function_call(fd.url_reader, G_TYPE_NONE);
  std::string url;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    url = text;
    g_free(text);
  }
  if (value != nullptr) g_object_unref(value);
  return url;
}

void post(JSCValue* payload, JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* fd = static_cast<FunctionData*>(data);
  if (fd->frame == nullptr) return;
  auto current = generations.find(fd->frame_id);
  if (current == generations.end() || current->second != fd->generation) return;
  if (!jsc_value_is_string(payload) || !jsc_value_is_function(resolve) ||
      !jsc_value_is_function(reject)) {
    return;
  }
  auto found = channels.find(fd->page_id);
  if (found == channels.end() || found->second->lost) return;
  PageChannel& channel = *found->second;

  dovra::shell::bridge_channel::Request request;
  request.id = channel.next_id++;
  request.url = document_url(*fd);
  char* text = jsc_value_to_string(payload);
  request.text = text;
  g_free(text);
  auto frame = dovra::shell::bridge_channel::encode(request);
  if (!frame) {
    const std::string message = std::string("\"") + dovra::shell::kRequestTooLarge + "\"";
    JSCValue* ignored =
        jsc_value_function_call(reject, G_TYPE_STRING, message.c_str(), G_TYPE_NONE);
    if (ignored != nullptr) g_object_unref(ignored);
    return;
  }
  channel.pending.emplace(
      request.id, PendingCall{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))});
  if (channel.endpoint) {
    channel.endpoint->send(std::move(*frame));
  } else {
    channel.queued += *frame;
  }
}

void window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer) {
  const guint64 frame_id = webkit_frame_get_id(frame);
  const std::uint64_t generation = ++generations[frame_id];

  auto* fd = new FunctionData{webkit_web_page_get_id(page), frame_id, generation, frame};
  g_object_weak_ref(G_OBJECT(frame), forget_frame, fd);

  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function =
      jsc_value_new_function(context, "__dovra_post", G_CALLBACK(post), fd, free_function_data,
                             G_TYPE_NONE, 3, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  jsc_context_set_value(context, "__dovra_post", function);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* ext) {
  extension = ext;
  reader_world = webkit_script_world_new();
  g_signal_connect(ext, "page-created", G_CALLBACK(page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(window_object_cleared), nullptr);
}
