// URL-scheme handlers on a Linux desktop: the freedesktop.org handler database, a scheme being
// the content type x-scheme-handler/<scheme>, its handler the default application of that type.
// GIO reads the database (its lookup order over the mimeapps.list files of $XDG_CONFIG_HOME,
// $XDG_CONFIG_DIRS, $XDG_DATA_HOME and $XDG_DATA_DIRS) and makes an entry the user's default;
// what GIO has no call for is ours: the desktop entry we write, the Exec line's program, and
// taking our own lines out of mimeapps.list files again. platform/README.md has the details.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url_schemes.hpp"

namespace dovra::platform {

class DesktopUrlSchemes final : public UrlSchemes {
 public:
  struct Options {
    // Whether the system's folders may be written; nothing: try, and report what the system
    // says (tests, which run as root, say false for an ordinary user).
    std::optional<bool> system_writable;
    // How long GIO, which learns of changed files through file monitors, may take to see an
    // entry of ours come or go.
    std::chrono::milliseconds settle = std::chrono::seconds(2);
  };

  DesktopUrlSchemes() = default;
  explicit DesktopUrlSchemes(Options options) : options_(options) {}

  std::expected<bool, std::string> is_registered(std::string_view scheme,
                                                 const SchemeOwner& owner) override;
  std::expected<void, std::string> register_handler(std::string_view scheme,
                                                    const SchemeOwner& owner) override;
  std::expected<void, std::string> unregister_handler(std::string_view scheme,
                                                      const SchemeOwner& owner) override;

 private:
  Options options_;
  std::mutex mutex_;  // one change of ours at a time within the process
};

// The desktop-file id of the entry `register_handler` writes for a scheme:
// "<identifier>.handler-<scheme in lower case>.desktop".
std::string handler_entry_id(std::string_view identifier, std::string_view scheme);
// The Exec value that starts `executable` with one link: the path, quoted by the Desktop Entry
// rules when it holds a reserved character, and "%u".
std::string exec_line(std::string_view executable);
// The program an Exec value starts, unquoted as a launcher unquotes it; nothing when the value
// cannot be split.
std::optional<std::string> exec_program(std::string_view exec);
// Whether the program an entry names is `executable`: a name without a slash is looked up in
// PATH, then both paths are compared with every link resolved.
bool same_program(std::string_view program, std::string_view executable);

}  // namespace dovra::platform
