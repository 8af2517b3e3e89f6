// What a service can reach of the application it runs in, and nothing more: the configuration it
// was built with, the application-wide resources, events and channels to pages, the async runtime,
// and the clean-up step before the process ends. A call's own web view, with its resources, comes
// with the call (service.hpp).
#pragma once

#include <cstdint>
#include <string_view>

#include "shell/config_types.hpp"
#include "shell/resources.hpp"
#include "shell/runtime.hpp"
#include "support/json/json.hpp"

namespace dovra::shell {

class ServiceHost {
 public:
  // The configuration, the package record and the installer kind reader.
  virtual const AppContext& context() const = 0;
  const BuiltInConfig& config() const { return context().config; }
  const PackageRecord& package() const { return context().package; }

  // Resources that belong to the application rather than to one web view.
  virtual ResourceTable& resources() = 0;
  // Sends the event to every listener in every web view; any thread.
  virtual void emit(std::string_view event, const json::Value& payload) = 0;
  // Queues a message on a page's channel; a page that is gone drops it. Any thread.
  virtual void send_channel(std::string_view webview_label, std::uint32_t channel,
                            json::Value message) = 0;
  // The worker threads and timers that commands off the main thread run on.
  virtual Runtime& runtime() = 0;
  // Runs every service's exit step, once; for a service that is about to end the process.
  virtual void cleanup_before_exit() = 0;

 protected:
  ~ServiceHost() = default;
};

}  // namespace dovra::shell
