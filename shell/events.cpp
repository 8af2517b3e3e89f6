/*
 * Keeps one list of page listeners under a mutex and turns each emitted event into one message per
 * matching listener. Both emit paths copy their matches under the lock, release it, then post the
 * messages to the backend, so a listener removed after the copy still gets that event.
 */
#include "shell/events.hpp"

#include "shell/app.hpp"

namespace dovra::shell {

std::uint32_t PageEvents::listen(std::string_view webview_label, std::string event,
                                 std::uint32_t handler) {
  std::lock_guard lock(mutex_);
  // Ids are shared by all web views: the first two listeners get 1 and 2, whichever pages they are
  // in.
  const std::uint32_t id = next_id_++;
  listeners_.push_back(Listener{id, std::move(event), std::string(webview_label), handler});
  return id;
}

void PageEvents::unlisten(std::string_view webview_label, std::string_view event,
                          std::uint32_t event_id) {
  std::lock_guard lock(mutex_);
  // All three must match, so an id from another web view removes nothing.
  std::erase_if(listeners_, [&](const Listener& l) {
    return l.id == event_id && l.event == event && l.webview_label == webview_label;
  });
}

void PageEvents::forget(std::string_view webview_label) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.webview_label == webview_label; });
}

void PageEvents::deliver(const std::vector<Listener>& listeners, std::string_view event,
                         const json::Value& payload) {
  Backend& backend = app_.backend();
  for (const auto& listener : listeners) {
    json::Value message = {{"kind", "event"},
                           {"event", event},
                           {"id", listener.id},
                           {"handler", listener.handler},
                           {"payload", payload}};
    // The task owns its label and message, since the copied listeners may be gone when it runs.
    backend.post([&backend, label = listener.webview_label, message = std::move(message)] {
      backend.deliver(label, message);
    });
  }
}

void PageEvents::emit(std::string_view event, const json::Value& payload) {
  std::vector<Listener> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_) {
      if (l.event == event) targets.push_back(l);
    }
  }
  deliver(targets, event, payload);
}

void PageEvents::emit_to(std::string_view target, std::string_view event,
                         const json::Value& payload) {
  std::vector<Listener> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_) {
      if (l.event != event) continue;
      // Runs with the non-recursive mutex_ held, so the lookup must not call back into this class.
      auto webview = app_.find_webview(l.webview_label);
      if (l.webview_label == target || (webview && webview->window_label() == target)) {
        targets.push_back(l);
      }
    }
  }
  deliver(targets, event, payload);
}

}  // namespace dovra::shell
