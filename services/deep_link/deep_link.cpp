/*
 * Records the link the program was started with and answers the commands about URL scheme
 * registration. setup must run first: it reads the settings, keeps the application's names for
 * owner, and then captures the start-up link, which needs those settings. The recorded link goes
 * out as an event and stays available through current. The register and unregister commands check
 * the scheme name and leave the work to the platform's url_schemes.
 */
#include "services/deep_link/deep_link.hpp"

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/registry.hpp"
#include "platform/url_schemes.hpp"
#include "services/deep_link/executable_path.hpp"
#include "support/url/url.hpp"

namespace dovra::deep_link {

namespace {

std::expected<void, std::string> check_scheme(std::string_view protocol) {
  if (platform::valid_scheme_name(protocol)) return {};
  return std::unexpected(fmt::format(
      "invalid protocol `{}`: expected an ASCII letter followed by ASCII letters, digits, `+`, "
      "`-` or `.`",
      protocol));
}

// Uses the UTF-16 conversion as the test and throws its result away.
bool valid_utf8(std::string_view text) {
  return platform::utf8_to_utf16(text).has_value();
}

}  // namespace

DeepLinkService::DeepLinkService() : Service(std::string(kServiceName)) {
  add_command("get_current", [this](shell::Call&) -> shell::CommandResult {
    auto links = current();
    // No recorded link is sent as null, not as an empty list.
    if (!links) return json::Value();
    return json::Value(*links);
  });
  add_command("is_registered", [this](shell::Call& call) -> shell::CommandResult {
    DOVRA_TRY(protocol, shell::arg<std::string>(call, "protocol"));
    DOVRA_TRY(registered, is_registered(protocol));
    return json::Value(registered);
  });
  add_command("register", [this](shell::Call& call) -> shell::CommandResult {
    DOVRA_TRY(protocol, shell::arg<std::string>(call, "protocol"));
    if (auto done = register_protocol(protocol); !done) return std::unexpected(done.error());
    return json::Value();
  });
  add_command("unregister", [this](shell::Call& call) -> shell::CommandResult {
    DOVRA_TRY(protocol, shell::arg<std::string>(call, "protocol"));
    if (auto done = unregister_protocol(protocol); !done) return std::unexpected(done.error());
    return json::Value();
  });
}

std::expected<void, std::string> DeepLinkService::setup(shell::ServiceHost& host,
                                                        const json::Value& settings) {
  auto parsed = parse_settings(settings);
  // A failed parse returns before any member is set, so settings_ stays empty. Null settings
  // succeed, but then no link is recorded.
  if (!parsed) return std::unexpected(parsed.error());
  settings_ = std::move(*parsed);
  identifier_ = host.config().identifier;
  product_name_ = host.config().product_name;
  capture_startup_link(host);
  return {};
}

std::optional<std::string> startup_link(std::span<const std::string> args,
                                        const Settings& settings) {
  // The first argument is the program itself, so exactly one more is accepted; app.exe followed by
  // a link and a third argument gives nothing.
  if (args.size() != 2) return std::nullopt;
  // Arguments that are not Unicode text can never be links.
  if (!valid_utf8(args[1])) return std::nullopt;
  auto link = url::Url::parse(args[1]);
  if (!link) return std::nullopt;
  for (const auto& entry : settings.desktop) {
    for (const auto& scheme : entry.schemes) {
      if (link->scheme() == scheme) return link->href();
    }
  }
  return std::nullopt;
}

void DeepLinkService::capture_startup_link(shell::ServiceHost& host) {
  if (!settings_) return;
  auto link = startup_link(platform::current().args(), *settings_);
  if (!link) return;
  // current copies the list under this same lock, so a reader sees either nothing or the whole
  // list.
  std::lock_guard lock(mutex_);
  current_ = std::vector<std::string>{*link};
  host.emit(kNewUrlEvent, json::Value::array({*link}));
}

std::optional<std::vector<std::string>> DeepLinkService::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

platform::SchemeOwner DeepLinkService::owner() const {
  // The path is looked up again at each call; the two names are empty until setup has filled them.
  return {identifier_, product_name_, executable_path_text()};
}

std::expected<bool, std::string> DeepLinkService::is_registered(std::string_view protocol) const {
  return platform::current().url_schemes().is_registered(protocol, owner());
}

std::expected<void, std::string> DeepLinkService::register_protocol(
    std::string_view protocol) const {
  // A bad name stops here, before the platform is asked to register anything under it.
  if (auto valid = check_scheme(protocol); !valid) return valid;
  return platform::current().url_schemes().register_handler(protocol, owner());
}

std::expected<void, std::string> DeepLinkService::unregister_protocol(
    std::string_view protocol) const {
  if (auto valid = check_scheme(protocol); !valid) return valid;
  return platform::current().url_schemes().unregister_handler(protocol, owner());
}

}  // namespace dovra::deep_link
