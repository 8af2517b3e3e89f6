// The update service's settings block: endpoints, the update public key, the Windows install
// settings and the three "dangerous" switches.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "services/updater/install/install.hpp"
#include "support/json/json.hpp"
#include "support/url/url.hpp"

namespace dovra::updater {

struct WindowsInstallSettings {
  InstallMode install_mode = InstallMode::kPassive;
  std::vector<std::string> installer_args;
};

struct UpdateSettings {
  std::vector<url::Url> endpoints;  // templates, tried in this order
  std::string pubkey;               // Base64 of a minisign public-key file
  WindowsInstallSettings windows;   // the defaults when the block has none
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
};

// Reads and checks the block; the error is the reason, as a reader of the block would word it.
std::expected<UpdateSettings, std::string> parse_settings(const json::Value& block);

}  // namespace dovra::updater
