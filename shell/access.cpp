#include "shell/access.hpp"

#include <algorithm>

namespace dovra::shell {

void CustomProtocols::add(std::string name) {
  std::lock_guard lock(mutex_);
  names_.insert(std::move(name));
}

bool CustomProtocols::contains(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return names_.contains(name);
}

AccessAuthority::AccessAuthority(const AccessTable& table, const CustomProtocols& protocols,
                                 ServedOrigins served)
    : allowed_(compile(table.allowed)),
      denied_(compile(table.denied)),
      protocols_(protocols),
      served_(served) {}

AccessAuthority::CompiledMap AccessAuthority::compile(
    const std::map<std::string, std::vector<GrantEntry>>& map) {
  auto patterns = [](const std::vector<std::string>& texts) {
    std::vector<glob::Pattern> out;
    for (const auto& text : texts) {
      // A pattern that does not compile matches nothing.
      if (auto pattern = glob::Pattern::compile(text)) out.push_back(std::move(*pattern));
    }
    return out;
  };
  CompiledMap out;
  for (const auto& [name, entries] : map) {
    auto& compiled = out[name];
    for (const auto& entry : entries) {
      CompiledEntry item{entry, patterns(entry.window_patterns), patterns(entry.webview_patterns),
                         std::nullopt};
      if (!entry.context.local) {
        if (auto pattern = glob::Pattern::compile(entry.context.url_pattern)) item.url = *pattern;
      }
      compiled.push_back(std::move(item));
    }
  }
  return out;
}

RequestOrigin AccessAuthority::classify_origin(const url::Url& request_url,
                                               std::string_view localhost_scheme) const {
  const std::string_view scheme = request_url.scheme();
  const std::string host = request_url.host().value_or("");

  // Exactly the origin the web view is served on: its scheme, and that scheme's default port
  // (which the URL then does not carry).
  if (served_.localhost_hosts && scheme == localhost_scheme &&
      (scheme == "http" || scheme == "https") && !request_url.port() &&
      request_url.host_kind() == url::HostKind::kDomain) {
    // The asset origin. (The application's base URL is the asset origin too, because the front
    // end is a folder, so a request on the base URL's scheme, host and port is covered here.)
    const std::string asset_host = std::string(kAssetProtocol) + ".localhost";
    if (host == asset_host) return {true, {}};
    // A custom protocol registered with the shell, reached as <name>.localhost.
    constexpr std::string_view kSuffix = ".localhost";
    if (host.size() > kSuffix.size() && host.ends_with(kSuffix) &&
        protocols_.contains(std::string_view(host).substr(0, host.size() - kSuffix.size()))) {
      return {true, {}};
    }
  }
  // Engines that serve custom schemes directly load the same pages as <name>://localhost (a
  // non-special scheme, so its host is opaque).
  if (served_.custom_schemes && request_url.host_kind() == url::HostKind::kOpaque &&
      host == "localhost" && (scheme == kAssetProtocol || protocols_.contains(scheme))) {
    return {true, {}};
  }
  return {false, request_url.href()};
}

bool AccessAuthority::admits(const CompiledEntry& item, std::string_view window_label,
                             std::string_view webview_label, const RequestOrigin& origin) {
  const bool context_matches = item.entry.context.local ? origin.local
                                                        : (!origin.local && item.url.has_value() &&
                                                           item.url->matches(origin.url));
  if (!context_matches) return false;
  auto any = [](const std::vector<glob::Pattern>& patterns, std::string_view label) {
    return std::ranges::any_of(patterns, [&](const auto& p) { return p.matches(label); });
  };
  return any(item.webviews, webview_label) || any(item.windows, window_label);
}

std::optional<std::vector<GrantEntry>> AccessAuthority::find_grants(
    std::string_view command, std::string_view window_label, std::string_view webview_label,
    const RequestOrigin& origin) const {
  std::lock_guard lock(mutex_);
  if (denied_.find(command) != denied_.end()) return std::nullopt;
  auto it = allowed_.find(command);
  if (it == allowed_.end()) return std::nullopt;
  std::vector<GrantEntry> admitted;
  for (const auto& item : it->second) {
    if (admits(item, window_label, webview_label, origin)) admitted.push_back(item.entry);
  }
  if (admitted.empty()) return std::nullopt;
  return admitted;
}

}  // namespace dovra::shell
