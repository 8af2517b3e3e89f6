// What a service sees of the shell: named services with command tables, the calls the bridge
// admits, typed arguments, channels and web views.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/config_types.hpp"
#include "shell/resources.hpp"
#include "shell/service_host.hpp"
#include "support/http/header_list.hpp"
#include "support/json/json.hpp"

// Unwraps an expected into `var`, or returns its error from the enclosing function.
#define DOVRA_TRY(var, expr)                                       \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

namespace dovra::shell {

// The host side of one web view: its labels and its resource table.
class WebView {
 public:
  WebView(std::string label, std::string window_label)
      : label_(std::move(label)), window_label_(std::move(window_label)) {}
  const std::string& label() const { return label_; }
  const std::string& window_label() const { return window_label_; }
  ResourceTable& resources() { return resources_; }

 private:
  std::string label_;
  std::string window_label_;
  ResourceTable resources_;
};

// A page-side channel that a service sends JSON messages on without waiting.
class Channel {
 public:
  Channel() = default;
  Channel(ServiceHost* host, std::string webview_label, std::uint32_t id)
      : host_(host), webview_label_(std::move(webview_label)), id_(id) {}
  std::uint32_t id() const { return id_; }
  // Queues the message for the page; a page that is gone drops it.
  void send(json::Value message) const;

 private:
  ServiceHost* host_ = nullptr;
  std::string webview_label_;
  std::uint32_t id_ = 0;
};

// How a page writes a channel into command arguments.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// One admitted page call as a service receives it.
struct Call {
  ServiceHost* host = nullptr;
  std::string name;     // the full command name as the page sent it
  std::string command;  // the command part
  json::Value args;     // the JSON argument object
  std::shared_ptr<WebView> webview;
  std::vector<GrantEntry> grants;
};

using CommandResult = std::expected<json::Value, std::string>;
using CommandHandler = std::function<CommandResult(Call&)>;

// ---- arguments ----

// "invalid args `{name}` for command `{command}`: {reason}"
std::string invalid_args_message(const Call& call, std::string_view name, std::string_view reason);

// Conversion of one JSON argument; the error is the reason text.
template <class T>
std::expected<T, std::string> from_json(const Call& call, const json::Value& value);

template <>
std::expected<std::string, std::string> from_json(const Call&, const json::Value&);
template <>
std::expected<bool, std::string> from_json(const Call&, const json::Value&);
template <>
std::expected<std::uint32_t, std::string> from_json(const Call&, const json::Value&);
template <>
std::expected<std::uint64_t, std::string> from_json(const Call&, const json::Value&);
template <>
std::expected<double, std::string> from_json(const Call&, const json::Value&);
template <>
std::expected<json::Value, std::string> from_json(const Call&, const json::Value&);
template <>
std::expected<std::vector<std::string>, std::string> from_json(const Call&, const json::Value&);
// Bytes: a sequence of integers 0-255 (a page passes a Uint8Array as Array.from(bytes)).
template <>
std::expected<std::vector<std::uint8_t>, std::string> from_json(const Call&, const json::Value&);
template <>
std::expected<Channel, std::string> from_json(const Call&, const json::Value&);
template <>
std::expected<http::HeaderList, std::string> from_json(const Call&, const json::Value&);

// A required argument.
template <class T>
std::expected<T, std::string> arg(const Call& call, std::string_view name) {
  const json::Value* value = nullptr;
  if (call.args.is_object()) {
    auto it = call.args.find(name);
    if (it != call.args.end()) value = &*it;
  }
  if (value == nullptr) {
    return std::unexpected(invalid_args_message(call, name, "missing required key"));
  }
  auto converted = from_json<T>(call, *value);
  if (!converted) return std::unexpected(invalid_args_message(call, name, converted.error()));
  return converted;
}

// An optional argument: absent or null gives nothing.
template <class T>
std::expected<std::optional<T>, std::string> optional_arg(const Call& call, std::string_view name) {
  if (!call.args.is_object()) return std::optional<T>{};
  auto it = call.args.find(name);
  if (it == call.args.end() || it->is_null()) return std::optional<T>{};
  auto converted = from_json<T>(call, *it);
  if (!converted) return std::unexpected(invalid_args_message(call, name, converted.error()));
  return std::optional<T>(std::move(*converted));
}

// ---- services ----

class Service {
 public:
  explicit Service(std::string name) : name_(std::move(name)) {}
  virtual ~Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& name() const { return name_; }
  // Registration with the service's settings block (null when there is none); a service with
  // nothing to set up keeps this one.
  virtual std::expected<void, std::string> setup(ServiceHost&, const json::Value&) { return {}; }
  // The clean-up step before the process exits.
  virtual void on_exit(ServiceHost&) {}

  struct Command {
    CommandHandler handler;
    bool main_thread = false;  // runs on the main thread instead of the async runtime
  };
  const Command* find_command(std::string_view command) const;

 protected:
  void add_command(std::string command, CommandHandler handler, bool main_thread = false);

 private:
  std::string name_;
  std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace dovra::shell
