#include "services/deep_link/deep_link.hpp"

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/registry.hpp"
#include "services/deep_link/executable_path.hpp"
#include "support/url/url.hpp"

namespace dovra::deep_link {

namespace {

using platform::RegistryAccess;
using platform::RegistryHive;

constexpr std::string_view kClasses = "Software\\Classes\\";

std::unexpected<std::string> registry_failure(const platform::RegistryError& error) {
  return std::unexpected(platform::describe(error));
}

std::expected<void, std::string> check_scheme(std::string_view protocol) {
  if (valid_scheme_name(protocol)) return {};
  return std::unexpected(fmt::format(
      "invalid protocol `{}`: expected an ASCII letter followed by ASCII letters, digits, `+`, "
      "`-` or `.`",
      protocol));
}

bool valid_utf8(std::string_view text) {
  return platform::utf8_to_utf16(text).has_value();
}

}  // namespace

bool valid_scheme_name(std::string_view name) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.empty() || !alpha(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string open_command(std::string_view executable) {
  return fmt::format("\"{}\" \"%1\"", executable);
}

DeepLinkService::DeepLinkService() : Service(std::string(kServiceName)) {
  add_command("get_current", [this](shell::Call&) -> shell::CommandResult {
    auto links = current();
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

std::expected<void, std::string> DeepLinkService::setup(shell::App& app,
                                                        const json::Value& settings) {
  auto parsed = parse_settings(settings);
  if (!parsed) return std::unexpected(parsed.error());
  settings_ = std::move(*parsed);
  identifier_ = app.config().identifier;
  capture_startup_link(app);
  return {};
}

void DeepLinkService::capture_startup_link(shell::App& app) {
  if (!settings_) return;
  const auto args = platform::current().args();
  if (args.size() != 2) return;
  // Arguments that are not Unicode text can never be links.
  if (!valid_utf8(args[1])) return;
  auto link = url::Url::parse(args[1]);
  if (!link) return;
  bool ours = false;
  for (const auto& entry : settings_->desktop) {
    for (const auto& scheme : entry.schemes) {
      if (link->scheme() == scheme) ours = true;
    }
  }
  if (!ours) return;
  std::lock_guard lock(mutex_);
  current_ = std::vector<std::string>{link->href()};
  app.emit(kNewUrlEvent, json::Value::array({link->href()}));
}

std::optional<std::vector<std::string>> DeepLinkService::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::expected<bool, std::string> DeepLinkService::is_registered(std::string_view protocol) const {
  auto& registry = platform::current().registry();
  auto key =
      registry.open_key(RegistryHive::kClassesRoot,
                        fmt::format("{}\\shell\\open\\command", protocol), RegistryAccess::kRead);
  if (!key) return false;
  auto value = (*key)->query_value("");
  if (!value) return registry_failure(value.error());
  if (value->type != platform::kRegSz && value->type != platform::kRegExpandSz) {
    return std::unexpected(fmt::format(
        "the open command of `{}` is not text (registry value type {})", protocol, value->type));
  }
  auto command = platform::registry_string(*value);
  if (!command) {
    return std::unexpected(fmt::format("the open command of `{}` is not valid UTF-16", protocol));
  }
  DOVRA_TRY(executable, executable_path_text());
  return *command == open_command(executable);
}

std::expected<void, std::string> DeepLinkService::register_protocol(
    std::string_view protocol) const {
  if (auto valid = check_scheme(protocol); !valid) return valid;
  DOVRA_TRY(executable, executable_path_text());
  auto& registry = platform::current().registry();
  const std::string base = fmt::format("{}{}", kClasses, protocol);

  auto key = registry.create_key(RegistryHive::kCurrentUser, base);
  if (!key) return registry_failure(key.error());
  if (auto set = platform::set_string(**key, "", fmt::format("URL:{} protocol", identifier_));
      !set) {
    return registry_failure(set.error());
  }
  if (auto set = platform::set_string(**key, "URL Protocol", ""); !set) {
    return registry_failure(set.error());
  }

  struct Entry {
    std::string subkey;
    std::string data;
  };
  for (const Entry& entry : {Entry{"\\DefaultIcon", executable + ",0"},
                             Entry{"\\shell\\open\\command", open_command(executable)}}) {
    auto sub = registry.create_key(RegistryHive::kCurrentUser, base + entry.subkey);
    if (!sub) return registry_failure(sub.error());
    if (auto set = platform::set_string(**sub, "", entry.data); !set) {
      return registry_failure(set.error());
    }
  }
  return {};
}

std::expected<void, std::string> DeepLinkService::unregister_protocol(
    std::string_view protocol) const {
  if (auto valid = check_scheme(protocol); !valid) return valid;
  auto& registry = platform::current().registry();
  const std::string base = fmt::format("{}{}", kClasses, protocol);
  for (auto hive : {RegistryHive::kLocalMachine, RegistryHive::kCurrentUser}) {
    if (!registry.open_key(hive, base, RegistryAccess::kRead)) continue;
    if (auto deleted = registry.delete_tree(hive, base); !deleted) {
      return registry_failure(deleted.error());
    }
  }
  return {};
}

}  // namespace dovra::deep_link
