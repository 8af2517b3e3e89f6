// The exchange with the update server: asking the endpoints for a release, downloading the
// package with progress reports, and checking its signature before anything keeps it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/updater/package_buffer.hpp"
#include "services/updater/release.hpp"
#include "services/updater/settings.hpp"
#include "support/http/http.hpp"

namespace dovra::updater {

// Sent with every request to the update server: the update service and its own version, which
// does not follow the program's.
inline constexpr std::string_view kUserAgent = "dovra-updater/0.6.0";

// The most of an endpoint's answer a check reads: a release document is a few kilobytes. A longer
// answer counts as one without a valid release, and the next endpoint is asked.
inline constexpr std::size_t kMaxReleaseDocument = std::size_t{16} << 20;

struct UpdateRequest {
  UpdateSettings settings;
  semver::Version current_version;
  http::HeaderList headers;  // one value per name, in the order the names came
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<url::Url> proxy;
  std::optional<std::string> target;  // the target override
  VersionRule rule = VersionRule::kNewer;
  std::optional<shell::InstallerKind> installer_kind;
};

// What a check found: everything a download and an install need later.
struct Update {
  std::string current_version;
  std::string version;
  std::optional<rfc3339::DateTime> date;
  std::optional<std::string> body;
  json::Value raw;
  url::Url download_url;
  std::string signature;
  std::string target;
  UpdateSettings settings;
  http::HeaderList headers;
  std::optional<url::Url> proxy;
  std::optional<std::chrono::milliseconds> timeout;  // set only by a download
};

// `base` carries what the caller fixes for every client (extra roots, environment,
// cancellation); the request fills in TLS switches, timeout and proxy.
std::expected<std::optional<Update>, std::string> check(const UpdateRequest& request,
                                                        const http::ClientOptions& base);

// Called for every body chunk with its length and the announced length, if any.
using ChunkCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

// Downloads the package of `update`, then verifies it against the configured key.
std::expected<PackageBytes, std::string> download(const Update& update,
                                                  const http::ClientOptions& base,
                                                  const ChunkCallback& on_chunk,
                                                  const std::function<void()>& on_finish);

// The Content-Length rule: visible ASCII holding an unsigned 64-bit decimal number, one leading
// "+" allowed.
std::optional<std::uint64_t> content_length(std::string_view value);

}  // namespace dovra::updater
