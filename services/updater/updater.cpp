/*
 * Offers four commands to pages: check, download, install, and download followed by install. A
 * check stores the release it found in the calling web view's resource table and returns its id; a
 * download takes that id, reports progress on a channel and either installs the bytes at once or
 * stores them under a second id for the install command. The commands read the settings that setup
 * stored, and the HTTP clients they start share one stop flag, which on_exit raises.
 */
#include "services/updater/updater.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/platform.hpp"

namespace dovra::updater {

namespace {

using shell::Call;
using shell::CommandResult;
using Error = std::unexpected<std::string>;

// Checks the pairs a page gave; with `merge`, a name given again replaces the earlier value in
// its place, otherwise every pair is kept.
std::expected<http::HeaderList, std::string> page_headers(const http::HeaderList& pairs,
                                                          bool merge) {
  // For X-A: 1, X-B: 2, X-A: 3 the result with `merge` is X-A: 3, X-B: 2; without it all three
  // pairs stay in order. One invalid name or value fails the whole list.
  http::HeaderList out;
  for (const auto& [name, value] : pairs) {
    if (!http::is_header_name(name)) return Error("invalid HTTP header name");
    if (!http::is_header_value(value)) return Error("failed to parse header value");
    if (merge) {
      auto same = std::ranges::find_if(
          out, [&](const auto& h) { return http::same_header_name(h.first, name); });
      if (same != out.end()) {
        same->second = value;
        continue;
      }
    }
    out.emplace_back(name, value);
  }
  return out;
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

// An unknown length is sent as null, so `contentLength` is present in either case.
json::Value started_event(std::optional<std::uint64_t> content_length) {
  return {
      {"event", "Started"},
      {"data", {{"contentLength", content_length ? json::Value(*content_length) : json::Value()}}}};
}

json::Value progress_event(std::size_t chunk_length) {
  return {{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}};
}

json::Value finished_event() {
  return {{"event", "Finished"}};
}

// The handlers capture `this`, so the service must stay at its address for as long as they can be
// called.
UpdaterService::UpdaterService(UpdaterOptions options)
    : Service("updater"), options_(std::move(options)) {
  add_command("check", [this](Call& c) { return check_command(c); });
  add_command("download", [this](Call& c) { return download_command(c, false); });
  add_command("install", [this](Call& c) { return install_command(c); });
  add_command("download_and_install", [this](Call& c) { return download_command(c, true); });
}

std::expected<void, std::string> UpdaterService::setup(shell::ServiceHost&,
                                                       const json::Value& settings) {
  auto parsed = parse_settings(settings);
  if (!parsed) {
    return Error(fmt::format("invalid settings block `updater`: {}", parsed.error()));
  }
  // Reached only after a successful parse; a failed setup leaves the earlier settings untouched.
  settings_ = std::move(*parsed);
  return {};
}

void UpdaterService::on_exit(shell::ServiceHost&) {
  stopping_->store(true);
}

http::ClientOptions UpdaterService::client_base() const {
  http::ClientOptions base;
  base.extra_roots = options_.extra_roots;
  base.get_env = [](std::string_view name) { return platform::current().get_env(name); };
  // The callback holds its own share of the flag, so a transfer that outlives the service can
  // still read it. Nothing here resets the flag: after on_exit, new clients start out cancelled.
  base.cancelled = [stopping = stopping_] { return stopping->load(); };
  return base;
}

CommandResult UpdaterService::check_command(Call& call) const {
  DOVRA_TRY(headers, shell::optional_arg<http::HeaderList>(call, "headers"));
  DOVRA_TRY(timeout, shell::optional_arg<std::uint64_t>(call, "timeout"));
  DOVRA_TRY(proxy, shell::optional_arg<std::string>(call, "proxy"));
  DOVRA_TRY(target, shell::optional_arg<std::string>(call, "target"));
  DOVRA_TRY(allow_downgrades, shell::optional_arg<bool>(call, "allowDowngrades"));

  // The context's `installer_kind` may be unset, so it is tested before it is called. `rule` keeps
  // its default, kNewer, unless the page allows downgrades below.
  UpdateRequest request{
      .settings = settings_,
      .current_version = call.host->package().version,
      .installer_kind = call.host->context().installer_kind ? call.host->context().installer_kind()
                                                            : std::nullopt,
  };
  if (headers) {
    DOVRA_TRY(checked, page_headers(*headers, true));
    request.headers = std::move(checked);
  }
  if (timeout) request.timeout = std::chrono::milliseconds(*timeout);
  if (proxy) {
    DOVRA_TRY(parsed, url::Url::parse(*proxy));
    request.proxy = std::move(parsed);
  }
  request.target = std::move(target);
  if (allow_downgrades.value_or(false)) request.rule = VersionRule::kDifferent;

  // Settings without endpoints pass setup, so the error appears here, at the first check.
  if (request.settings.endpoints.empty()) {
    return Error("Updater does not have any endpoints set.");
  }
  // The installer is prepared beside the temporary folder, but a program that cannot tell where
  // it runs from cannot be replaced either.
  auto executable = platform::current().executable_path();
  if (!executable) {
    return Error(platform::describe(executable.error()));
  }
  if (!executable->has_parent_path()) {
    return Error("Failed to determine updater package extract path.");
  }

  DOVRA_TRY(found, check(request, client_base()));
  // Null tells the page that there is no release to offer, as distinct from an error.
  if (!found) return json::Value();

  json::Value date;
  // A release without a date gives null, but a date that cannot be formatted fails the check
  // before anything is added to the resource table.
  if (found->date) {
    auto text = rfc3339::try_format(*found->date);
    if (!text) return Error("Failed to format date");
    date = *text;
  }
  json::Value metadata = json::Value::object();
  auto handle = std::make_shared<UpdateHandle>(*found);
  // The page gets only this id and the descriptive fields; the download URL, signature and
  // settings stay in the handle, where later commands read them.
  metadata["rid"] = call.webview->resources().add(handle);
  metadata["currentVersion"] = found->current_version;
  metadata["version"] = found->version;
  metadata["date"] = std::move(date);
  metadata["body"] = optional_text(found->body);
  metadata["rawJson"] = found->raw;
  return metadata;
}

CommandResult UpdaterService::download_command(Call& call, bool then_install) const {
  DOVRA_TRY(rid, shell::arg<std::uint32_t>(call, "rid"));
  DOVRA_TRY(channel, shell::arg<shell::Channel>(call, "onEvent"));
  DOVRA_TRY(headers, shell::optional_arg<http::HeaderList>(call, "headers"));
  DOVRA_TRY(timeout, shell::optional_arg<std::uint64_t>(call, "timeout"));

  DOVRA_TRY(handle, call.webview->resources().get<UpdateHandle>(rid));
  // A copy: concurrent downloads of one handle never see each other's headers or timeout.
  Update update = handle->update();
  // Headers given here replace the handle's whole list instead of being merged into it, and
  // repeated names are kept. Without the argument the handle's headers are used.
  if (headers) {
    DOVRA_TRY(checked, page_headers(*headers, false));
    update.headers = std::move(checked);
  }
  if (timeout) update.timeout = std::chrono::milliseconds(*timeout);

  bool first = true;
  // Started waits for the first chunk, because the announced length arrives with it. Chunks of
  // 4096 and 100 bytes with a length of 4196 send Started with 4196, then Progress with 4096 and
  // with 100. The lambda refers to locals of this call, so it must not be kept beyond it.
  auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> content_length) {
    if (first) {
      first = false;
      channel.send(started_event(content_length));
    }
    channel.send(progress_event(length));
  };
  auto on_finish = [&] { channel.send(finished_event()); };
  DOVRA_TRY(bytes, download(update, client_base(), on_chunk, on_finish));

  if (then_install) {
    if (auto failed = install(*call.host, update, bytes); !failed.empty()) return Error(failed);
    return json::Value();
  }
  // The page passes this id back as `bytesRid` to install the package later.
  return call.webview->resources().add(std::make_shared<DownloadedPackage>(std::move(bytes)));
}

CommandResult UpdaterService::install_command(Call& call) const {
  DOVRA_TRY(update_rid, shell::arg<std::uint32_t>(call, "updateRid"));
  DOVRA_TRY(bytes_rid, shell::arg<std::uint32_t>(call, "bytesRid"));
  DOVRA_TRY(handle, call.webview->resources().get<UpdateHandle>(update_rid));
  DOVRA_TRY(package, call.webview->resources().get<DownloadedPackage>(bytes_rid));
  // An empty text means success. On failure the command returns before the package is closed, so
  // the page can try again with the same `bytesRid`.
  if (auto failed = install(*call.host, handle->update(), package->bytes()); !failed.empty()) {
    return Error(failed);
  }
  (void)call.webview->resources().close(bytes_rid);
  return json::Value();
}

std::string UpdaterService::install(shell::ServiceHost& host, const Update& update,
                                    std::span<const std::uint8_t> package) const {
  // The mode and arguments come from the settings copied into the update, not from `settings_`.
  // The cleanup callback refers to `host`, which must therefore outlive the launch.
  InstallRequest request{
      .app_name = host.config().product_name,
      .version = update.version,
      .mode = update.settings.windows.install_mode,
      .installer_args = update.settings.windows.installer_args,
      .startup_args = platform::current().args(),
      .cleanup = [&host] { host.cleanup_before_exit(); },
      .end_process = options_.end_process,
  };
  return launch_installer(request, package);
}

}  // namespace dovra::updater
