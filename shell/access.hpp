// The access authority: decides, before any service runs, whether a page may call a command.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config_types.hpp"
#include "support/glob/glob.hpp"
#include "support/url/url.hpp"

namespace dovra::shell {

// Where a request comes from: a page the shell serves itself, or any other page.
struct RequestOrigin {
  bool local = false;
  std::string url;  // remote origins carry the request URL

  friend bool operator==(const RequestOrigin&, const RequestOrigin&) = default;
};

// The custom protocols the shell and services register; read under its own lock.
class CustomProtocols {
 public:
  void add(std::string name);
  bool contains(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> names_;
};

// The shell's built-in protocol that serves the embedded pages. Its origin is
// http://<name>.localhost (or https) and, on engines that serve custom schemes directly,
// <name>://localhost.
inline constexpr std::string_view kAssetProtocol = "dovra-asset";

// The forms in which a window backend serves the shell's protocols (the asset protocol and the
// registered custom ones). Only a form the backend serves is a local page: a form it does not
// serve names pages that some other program may be answering.
struct ServedOrigins {
  // http(s)://<name>.localhost, with every request to those hosts answered by the shell (engines
  // that let the shell intercept requests, like a Windows web view). A web view serves them on
  // one scheme (its window's) and that scheme's default port only: the same host on another port
  // or scheme is refused by the shell, and whatever answers there is no page of the shell's.
  bool localhost_hosts = false;
  // <name>://localhost, a scheme the engine hands to the shell (WebKitGTK).
  bool custom_schemes = false;
};

class AccessAuthority {
 public:
  AccessAuthority(const AccessTable& table, const CustomProtocols& protocols, ServedOrigins served);

  // `localhost_scheme` is the scheme on which the asking web view is served its <name>.localhost
  // pages ("http", or "https" for a window that asks for it).
  RequestOrigin classify_origin(const url::Url& request_url,
                                std::string_view localhost_scheme) const;
  // The entries that admit the call (copies), or nothing.
  std::optional<std::vector<GrantEntry>> find_grants(std::string_view command,
                                                     std::string_view window_label,
                                                     std::string_view webview_label,
                                                     const RequestOrigin& origin) const;

 private:
  struct CompiledEntry {
    GrantEntry entry;
    std::vector<glob::Pattern> windows;
    std::vector<glob::Pattern> webviews;
    std::optional<glob::Pattern> url;
  };
  using CompiledMap = std::map<std::string, std::vector<CompiledEntry>, std::less<>>;
  static CompiledMap compile(const std::map<std::string, std::vector<GrantEntry>>& map);
  static bool admits(const CompiledEntry& entry, std::string_view window_label,
                     std::string_view webview_label, const RequestOrigin& origin);

  mutable std::mutex mutex_;
  CompiledMap allowed_;
  CompiledMap denied_;
  const CustomProtocols& protocols_;
  const ServedOrigins served_;
};

}  // namespace dovra::shell
