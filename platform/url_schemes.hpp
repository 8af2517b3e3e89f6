// The handler of a URL scheme: the system's record of which program opens links of a scheme.
// On Windows it is the URL-protocol key of the registry (RegistryUrlSchemes, over any Registry);
// on a Linux desktop it is the desktop's handler database of desktop entries and mimeapps.list
// files (posix/desktop_url_schemes.hpp).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace dovra::platform {

class Registry;

// The program a registration names: the running one.
struct SchemeOwner {
  std::string identifier;  // the application identifier, "com.dovra.desktop"
  std::string name;        // the product name, "Dovra"
  // The running executable's path as text, or the text of the failure to determine it.
  std::expected<std::string, std::string> executable;
};

// Whether the text is a URL scheme name: an ASCII letter, then ASCII letters, digits, "+", "-"
// or ".".
bool valid_scheme_name(std::string_view name);

// Failures are texts. `scheme` has been checked to be a scheme name before `register_handler`
// and `unregister_handler`; `is_registered` takes any text.
class UrlSchemes {
 public:
  virtual ~UrlSchemes() = default;
  // Whether links of the scheme open the owner's executable.
  virtual std::expected<bool, std::string> is_registered(std::string_view scheme,
                                                         const SchemeOwner& owner) = 0;
  // Makes the owner's executable the handler of the scheme for the current user.
  virtual std::expected<void, std::string> register_handler(std::string_view scheme,
                                                            const SchemeOwner& owner) = 0;
  // Removes the scheme's registration: the machine-wide one first (which needs the rights to
  // change the system's part), then the current user's.
  virtual std::expected<void, std::string> unregister_handler(std::string_view scheme,
                                                              const SchemeOwner& owner) = 0;
};

// The registry form: HKEY_CURRENT_USER\Software\Classes\<scheme> with its default value
// "URL:<identifier> protocol", "URL Protocol", DefaultIcon "<exe>,0" and shell\open\command
// "\"<exe>\" \"%1\""; tested through the merged HKEY_CLASSES_ROOT view, compared character for
// character; removed from HKEY_LOCAL_MACHINE, then from HKEY_CURRENT_USER. Failures read
// "<system message> (0x8007XXXX)".
class RegistryUrlSchemes final : public UrlSchemes {
 public:
  explicit RegistryUrlSchemes(Registry& registry) : registry_(registry) {}

  std::expected<bool, std::string> is_registered(std::string_view scheme,
                                                 const SchemeOwner& owner) override;
  std::expected<void, std::string> register_handler(std::string_view scheme,
                                                    const SchemeOwner& owner) override;
  std::expected<void, std::string> unregister_handler(std::string_view scheme,
                                                      const SchemeOwner& owner) override;

 private:
  Registry& registry_;
};

// The open command the registry form writes for an executable path: "\"{path}\" \"%1\"".
std::string open_command(std::string_view executable);

}  // namespace dovra::platform
