// What an update server answers and how the service reads it: the endpoint URL built from its
// template, the release document, the package that applies to this program and whether the
// release is offered at all.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config_types.hpp"
#include "support/json/json.hpp"
#include "support/rfc3339/rfc3339.hpp"
#include "support/semver/semver.hpp"
#include "support/url/url.hpp"

namespace dovra::updater {

// The architecture this program is built for, as the update server names it.
inline constexpr std::string_view kArchitecture = "x86_64";
// The operating system part of targets and platform keys.
inline constexpr std::string_view kDefaultTarget = "windows";

// The values an endpoint template's placeholders stand for.
struct TemplateValues {
  semver::Version current_version;
  std::optional<std::string> target;  // the override; "windows" without one
  std::optional<shell::InstallerKind> installer_kind;
};

// Fills the placeholders of an endpoint into a request URL; the error is the URL parser's.
std::expected<url::Url, std::string> endpoint_url(const url::Url& endpoint,
                                                  const TemplateValues& values);

// Percent-encodes the bytes 0x00-0x1F, 0x7F, 0x80-0xFF and "+" for the version placeholder.
std::string encode_version(std::string_view version);

struct PlatformEntry {
  url::Url url;
  std::string signature;
};

struct ReleaseDocument {
  semver::Version version;
  std::optional<std::string> notes;
  std::optional<rfc3339::DateTime> pub_date;
  // One package for every platform when the document has no "platforms".
  std::optional<std::map<std::string, PlatformEntry, std::less<>>> platforms;
  std::optional<PlatformEntry> everywhere;
};

// Reads a release document; the error says what is wrong with it.
std::expected<ReleaseDocument, std::string> read_release(const json::Value& document);

// The keys under which this program looks for its package, in order.
std::vector<std::string> platform_keys(const std::optional<std::string>& target,
                                       std::optional<shell::InstallerKind> installer_kind);

// The package for this program, or the message of a document without one.
std::expected<PlatformEntry, std::string> choose_package(
    const ReleaseDocument& release, const std::optional<std::string>& target,
    std::optional<shell::InstallerKind> installer_kind);

enum class VersionRule { kNewer, kDifferent };

bool is_offered(const semver::Version& release, const semver::Version& current, VersionRule rule);

}  // namespace dovra::updater
