/*
 * Turns the updater's JSON settings into an UpdateSettings value. parse_settings reads the outer
 * object and passes the nested Windows object to windows_settings, which leaves the mode name to
 * install_mode. The first error met is returned as text, and the result is built in a local value,
 * so a caller never receives half-read settings.
 */
#include "services/updater/settings.hpp"

#include <string_view>

#include "services/updater/fields.hpp"

namespace dovra::updater {

namespace {

using Error = std::unexpected<std::string>;

std::expected<InstallMode, std::string> install_mode(const json::Value& value) {
  // Names are compared in exact case, so `basicUi` matches and `basicui` does not. The error text
  // below repeats them by hand, so a new mode needs a change in both places.
  static constexpr std::pair<std::string_view, InstallMode> kModes[] = {
      {"basicUi", InstallMode::kBasicUi},
      {"quiet", InstallMode::kQuiet},
      {"passive", InstallMode::kPassive},
  };
  if (!value.is_string()) return Error(json::type_mismatch(value, "a string"));
  const auto& name = value.get_ref<const std::string&>();
  for (const auto& [known, mode] : kModes) {
    if (name == known) return mode;
  }
  return Error("unknown variant `" + name + "`, expected one of `basicUi`, `quiet`, `passive`");
}

std::expected<WindowsInstallSettings, std::string> windows_settings(const json::Value& value) {
  WindowsInstallSettings out;
  // Null gives the defaults: passive mode and no installer arguments.
  if (value.is_null()) return out;
  if (!value.is_object()) return Error(json::type_mismatch(value, "an object"));
  Fields fields(value);
  auto mode = fields.find("installMode", "install-mode");
  if (!mode) return Error(mode.error());
  if (*mode != nullptr) {
    auto read = install_mode(**mode);
    if (!read) return Error(read.error());
    out.install_mode = *read;
  }
  auto args = fields.texts("installerArgs", "installer-args");
  if (!args) return Error(args.error());
  if (*args) out.installer_args = std::move(**args);
  return out;
}

}  // namespace

std::expected<UpdateSettings, std::string> parse_settings(const json::Value& block) {
  if (!block.is_object()) return Error(json::type_mismatch(block, "an object"));
  Fields fields(block);
  UpdateSettings out;

  auto endpoints = fields.texts("endpoints");
  if (!endpoints) return Error(endpoints.error());
  // Without endpoints the list stays empty and the block still passes; check_command is what
  // refuses an empty list.
  if (*endpoints) {
    for (const auto& text : **endpoints) {
      auto endpoint = url::Url::parse(text);
      if (!endpoint) return Error(endpoint.error());
      out.endpoints.push_back(std::move(*endpoint));
    }
  }
  auto pubkey = fields.required_text("pubkey");
  if (!pubkey) return Error(pubkey.error());
  out.pubkey = std::move(*pubkey);

  auto windows = fields.find("windows");
  if (!windows) return Error(windows.error());
  if (*windows != nullptr) {
    auto read = windows_settings(**windows);
    if (!read) return Error(read.error());
    out.windows = std::move(*read);
  }

  // Each row ties both spellings of a switch to the member of `out` that the loop writes through
  // the pointer.
  const std::pair<std::pair<std::string_view, std::string_view>, bool*> switches[] = {
      {{"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"},
       &out.dangerous_insecure_transport_protocol},
      {{"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs"},
       &out.dangerous_accept_invalid_certs},
      {{"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames"},
       &out.dangerous_accept_invalid_hostnames},
  };
  for (const auto& [names, target] : switches) {
    auto value = fields.boolean(names.first, names.second);
    if (!value) return Error(value.error());
    *target = value->value_or(false);
  }

  // Must come after the loop above, which reads the switch tested here. One `http` endpoint among
  // several `https` ones rejects the whole block.
  if (!out.dangerous_insecure_transport_protocol) {
    for (const auto& endpoint : out.endpoints) {
      if (endpoint.scheme() != "https") {
        return Error("The configured updater endpoint must use a secure protocol like `https`.");
      }
    }
  }
  return out;
}

}  // namespace dovra::updater
