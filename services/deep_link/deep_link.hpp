// The deep-link service "deep-link": records the link the program was started for and, on
// request, makes the program the handler of URL schemes (platform/url_schemes.hpp: the registry
// on Windows, the desktop's handler database on Linux).
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url_schemes.hpp"
#include "services/deep_link/settings.hpp"
#include "shell/service.hpp"
#include "shell/service_host.hpp"

namespace dovra::deep_link {

inline constexpr std::string_view kServiceName = "deep-link";
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// The link the program was started for: its one argument, when that is a URL of a scheme the
// settings name (as the URL parser writes it back).
std::optional<std::string> startup_link(std::span<const std::string> args,
                                        const Settings& settings);

class DeepLinkService final : public shell::Service {
 public:
  DeepLinkService();

  std::expected<void, std::string> setup(shell::ServiceHost& host,
                                         const json::Value& settings) override;

  // The recorded start-up link list (a copy), or nothing.
  std::optional<std::vector<std::string>> current() const;

  // The commands, also usable without the bridge.
  std::expected<bool, std::string> is_registered(std::string_view protocol) const;
  std::expected<void, std::string> register_protocol(std::string_view protocol) const;
  std::expected<void, std::string> unregister_protocol(std::string_view protocol) const;

 private:
  void capture_startup_link(shell::ServiceHost& host);
  // This program, as registrations name it.
  platform::SchemeOwner owner() const;

  std::string identifier_;
  std::string product_name_;
  std::optional<Settings> settings_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> current_;
};

}  // namespace dovra::deep_link
