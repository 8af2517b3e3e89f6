// The deep-link settings block of the configuration.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "support/json/json.hpp"

namespace dovra::deep_link {

// A protocol entry: on Windows only the schemes count.
struct ProtocolEntry {
  std::vector<std::string> schemes;
  std::vector<std::string> domains;
  std::optional<std::string> name;
  std::optional<std::string> role;
};

// An associated-domain entry of the mobile part: read and checked, otherwise unused.
struct AssociatedDomain {
  std::vector<std::string> scheme;
  std::string host;
  std::vector<std::string> path;
  std::vector<std::string> path_pattern;
  std::vector<std::string> path_prefix;
  std::vector<std::string> path_suffix;
  std::optional<bool> app_link;
};

struct Settings {
  std::vector<ProtocolEntry> desktop;  // one entry or a list in the block
  std::vector<AssociatedDomain> mobile;
};

// Null gives no settings; anything malformed gives the reason.
std::expected<std::optional<Settings>, std::string> parse_settings(const json::Value& block);

}  // namespace dovra::deep_link
