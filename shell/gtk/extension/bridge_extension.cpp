// Web-process side of the page bridge. For each frame's new document it installs a native
// function in the frame's main world; the bridge script posts page requests over it. Each
// request goes to the UI process with the URL of the frame that made it, read when the call is
// made, and the answer settles the page's promise in that same frame.
//
// A frame can keep another frame's function and call it after that frame has navigated
// elsewhere; the function would then speak for a document that never received it. Every
// function therefore remembers the document generation of its frame and refuses calls once the
// frame has moved on.
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <map>
#include <string>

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

void settle(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingCall*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (reply != nullptr) {
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) {
      gboolean ok = FALSE;
      const char* text = nullptr;
      g_variant_get(params, "(b&s)", &ok, &text);
      JSCValue* fn = ok ? pending->resolve : pending->reject;
      JSCValue* ignored = jsc_value_function_call(fn, G_TYPE_STRING, text, G_TYPE_NONE);
      if (ignored != nullptr) g_object_unref(ignored);
    }
    g_object_unref(reply);
  }
  // No reply (the host dropped the request): the page gets no answer.
  if (error != nullptr) g_error_free(error);
  g_object_unref(pending->resolve);
  g_object_unref(pending->reject);
  delete pending;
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
  WebKitWebPage* page = webkit_web_extension_get_page(extension, fd->page_id);
  if (page == nullptr) return;

  char* text = jsc_value_to_string(payload);
  const std::string uri = document_url(*fd);
  GVariant* params =
      g_variant_new("(ssb)", text, uri.c_str(), webkit_frame_is_main_frame(fd->frame));
  g_free(text);
  auto* pending =
      new PendingCall{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("dovra-invoke", params),
                                       nullptr, settle, pending);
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
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(window_object_cleared), nullptr);
}
