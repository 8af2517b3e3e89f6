// The bridge in the web view: requests come as web messages, from the top document through the
// web view's WebMessageReceived and from each frame through the frame's own. The origin the access
// authority sees is the sending document's URL as the runtime reports it with the message (its
// Source), never anything the page wrote; the answer goes back to the document that asked.
#include <algorithm>
#include <string>

#include "shell/win32/win32_private.hpp"

namespace dovra::shell::win32 {

namespace {

using FrameCreatedHandler = Handler<ICoreWebView2FrameCreatedEventHandler, ICoreWebView2*,
                                    ICoreWebView2FrameCreatedEventArgs*>;
using FrameMessageHandler = Handler<ICoreWebView2FrameWebMessageReceivedEventHandler,
                                    ICoreWebView2Frame*, ICoreWebView2WebMessageReceivedEventArgs*>;
using FrameDestroyedHandler =
    Handler<ICoreWebView2FrameDestroyedEventHandler, ICoreWebView2Frame*, IUnknown*>;
using ContentLoadingHandler = Handler<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*,
                                      ICoreWebView2ContentLoadingEventArgs*>;
using FrameContentLoadingHandler =
    Handler<ICoreWebView2FrameContentLoadingEventHandler, ICoreWebView2Frame*,
            ICoreWebView2ContentLoadingEventArgs*>;

// One request from a document of the web view `label`; `from` is where its answer goes.
void on_request(App& app, const std::string& label, const std::weak_ptr<PageEnd>& from,
                ICoreWebView2WebMessageReceivedEventArgs* args) {
  const auto asker = from.lock();
  if (!asker) return;
  const std::uint64_t document = asker->document;
  CoTaskString source;
  if (FAILED(args->get_Source(source.put()))) return;
  CoTaskString text;
  // The glue posts text; anything else is no request.
  if (FAILED(args->TryGetWebMessageAsString(text.put()))) return;
  std::string message = utf8(text.get());
  const auto posted = read_posted_request(message);
  if (!posted) return;
  // The request is handled after the runtime's handler has returned: a command may turn a loop
  // of its own (a pop-up menu), and the runtime runs its callbacks one at a time, so none would
  // come while its handler waited in that loop.
  app.backend().post([&app, label, from, document, message = std::move(message), posted = *posted,
                      source = utf8(source.get())]() mutable {
    const std::size_t text_at = posted.text_at;
    app.bridge().handle_request_text(
        std::move(message), text_at, std::move(source), label,
        [from, document, posted = std::move(posted)](BridgeReply reply) {
          // The answer names the asking document, which alone takes it; the host sends none
          // to a view or frame that is known to have another document by now.
          auto end = from.lock();
          if (end && end->document == document) {
            end->post(answer_message(posted.document, posted.id, reply));
          }
        });
  });
}

}  // namespace

std::expected<void, std::string> WebView2Backend::connect_bridge(App& app, WindowRecord& record) {
  const std::string label = record.label;
  EventRegistrationToken token{};
  auto top =
      MessageHandler::make(IID_ICoreWebView2WebMessageReceivedEventHandler,
                           [&app, label, end = std::weak_ptr<PageEnd>(record.top)](
                               ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                             on_request(app, label, end, args);
                             return S_OK;
                           });
  if (const HRESULT hr = record.view->add_WebMessageReceived(top.get(), &token); FAILED(hr)) {
    return std::unexpected(hresult_text(hr));
  }
  auto top_loading =
      ContentLoadingHandler::make(IID_ICoreWebView2ContentLoadingEventHandler,
                                  [&app, label, end = std::weak_ptr<PageEnd>(record.top)](
                                      ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                                    if (auto held = end.lock()) ++held->document;
                                    app.document_replaced(label);
                                    return S_OK;
                                  });
  if (const HRESULT hr = record.view->add_ContentLoading(top_loading.get(), &token); FAILED(hr)) {
    return std::unexpected(hresult_text(hr));
  }

  // Frames: each one's messages and answers go through the frame itself.
  auto fourth = record.view.query<ICoreWebView2_4>(IID_ICoreWebView2_4);
  if (!fourth) return {};  // a runtime without frame events: frames have no bridge
  auto created = FrameCreatedHandler::make(
      IID_ICoreWebView2FrameCreatedEventHandler,
      [this, &app, label](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) {
        WindowRecord* owner = find(label);
        ComPtr<ICoreWebView2Frame> frame;
        if (owner == nullptr || FAILED(args->get_Frame(frame.put())) || !frame) return S_OK;
        auto second = frame.query<ICoreWebView2Frame2>(IID_ICoreWebView2Frame2);
        if (!second) return S_OK;
        auto end = std::make_shared<PageEnd>(PageEnd{{}, second});
        owner->frames.push_back(end);
        EventRegistrationToken ignored{};
        auto on_message = FrameMessageHandler::make(
            IID_ICoreWebView2FrameWebMessageReceivedEventHandler,
            [&app, label, weak = std::weak_ptr<PageEnd>(end)](
                ICoreWebView2Frame*, ICoreWebView2WebMessageReceivedEventArgs* message) {
              on_request(app, label, weak, message);
              return S_OK;
            });
        second->add_WebMessageReceived(on_message.get(), &ignored);
        auto on_loading = FrameContentLoadingHandler::make(
            IID_ICoreWebView2FrameContentLoadingEventHandler,
            [weak = std::weak_ptr<PageEnd>(end)](ICoreWebView2Frame*,
                                                 ICoreWebView2ContentLoadingEventArgs*) {
              if (auto held = weak.lock()) ++held->document;
              return S_OK;
            });
        second->add_ContentLoading(on_loading.get(), &ignored);
        auto on_destroyed = FrameDestroyedHandler::make(
            IID_ICoreWebView2FrameDestroyedEventHandler,
            [this, label, raw = end.get()](ICoreWebView2Frame*, IUnknown*) {
              // The frame is gone: its answers have nowhere to go.
              if (WindowRecord* gone_from = find(label)) {
                std::erase_if(gone_from->frames, [raw](const auto& e) { return e.get() == raw; });
              }
              return S_OK;
            });
        frame->add_Destroyed(on_destroyed.get(), &ignored);
        return S_OK;
      });
  if (const HRESULT hr = fourth->add_FrameCreated(created.get(), &token); FAILED(hr)) {
    return std::unexpected(hresult_text(hr));
  }
  return {};
}

}  // namespace dovra::shell::win32
