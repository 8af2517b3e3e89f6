// The deep-link service "deep-link": records the link the program was started for and ties URL
// schemes to the program in the registry on request.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/deep_link/settings.hpp"
#include "shell/app.hpp"
#include "shell/service.hpp"

namespace dovra::deep_link {

inline constexpr std::string_view kServiceName = "deep-link";
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// Whether the text is a URL scheme name: an ASCII letter, then ASCII letters, digits, "+", "-"
// or ".".
bool valid_scheme_name(std::string_view name);

// The command line "open" data for an executable path: "\"{path}\" \"%1\"".
std::string open_command(std::string_view executable);

class DeepLinkService final : public shell::Service {
 public:
  DeepLinkService();

  std::expected<void, std::string> setup(shell::App& app, const json::Value& settings) override;

  // The recorded start-up link list (a copy), or nothing.
  std::optional<std::vector<std::string>> current() const;

  // The commands, also usable without the bridge.
  std::expected<bool, std::string> is_registered(std::string_view protocol) const;
  std::expected<void, std::string> register_protocol(std::string_view protocol) const;
  std::expected<void, std::string> unregister_protocol(std::string_view protocol) const;

 private:
  void capture_startup_link(shell::App& app);

  std::string identifier_;
  std::optional<Settings> settings_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> current_;
};

}  // namespace dovra::deep_link
