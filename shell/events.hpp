// Events to pages: the listeners pages register, and the delivery of an emitted event to them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/json.hpp"

namespace dovra::shell {

class App;

class PageEvents {
 public:
  explicit PageEvents(App& app) : app_(app) {}

  // Registers a listener of the page in the web view; the id names it to the page.
  std::uint32_t listen(std::string_view webview_label, std::string event, std::uint32_t handler);
  void unlisten(std::string_view webview_label, std::string_view event, std::uint32_t event_id);
  // Sends the event to every listener in every web view; any thread.
  void emit(std::string_view event, const json::Value& payload);
  // Sends the event to the listeners in web views whose label or window label is `target`.
  void emit_to(std::string_view target, std::string_view event, const json::Value& payload);
  // Drops the listeners of a web view that is gone.
  void forget(std::string_view webview_label);

 private:
  struct Listener {
    std::uint32_t id;
    std::string event;
    std::string webview_label;
    std::uint32_t handler;
  };
  void deliver(const std::vector<Listener>& listeners, std::string_view event,
               const json::Value& payload);

  App& app_;
  std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::uint32_t next_id_ = 1;
};

}  // namespace dovra::shell
