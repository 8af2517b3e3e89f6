/*
 * Registers, checks and removes a program as the handler of a URL scheme, using keys in the
 * registry. Registration writes under the current user only, while the check reads the merged
 * classes view and so also sees a machine-wide handler, and removal goes through both hives.
 * Writing and checking build the command with the same open_command, which is what makes their
 * texts match.
 */
#include "platform/url_schemes.hpp"

#include <fmt/format.h>

#include "platform/registry.hpp"

namespace dovra::platform {

namespace {

// Ends in a backslash because the scheme is appended directly. An empty scheme would name the
// Classes key itself, which is why removal needs a name already checked.
constexpr std::string_view kClasses = "Software\\Classes\\";

std::unexpected<std::string> registry_failure(const RegistryError& error) {
  return std::unexpected(describe(error));
}

}  // namespace

bool valid_scheme_name(std::string_view name) {
  // Explicit ASCII ranges keep the result independent of the C locale.
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.empty() || !alpha(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string open_command(std::string_view executable) {
  // The quotes keep a path with spaces, and the link put in for %1, as one argument each. Changing
  // this format makes is_registered return false for commands written earlier.
  return fmt::format("\"{}\" \"%1\"", executable);
}

std::expected<bool, std::string> RegistryUrlSchemes::is_registered(std::string_view scheme,
                                                                   const SchemeOwner& owner) {
  auto key =
      registry_.open_key(RegistryHive::kClassesRoot,
                         fmt::format("{}\\shell\\open\\command", scheme), RegistryAccess::kRead);
  // Any failure to open counts as not registered; failures after this point are reported as
  // errors.
  if (!key) return false;
  auto value = (*key)->query_value("");
  if (!value) return registry_failure(value.error());
  // Tested here so that an empty result from registry_string below can only mean malformed data.
  if (value->type != kRegSz && value->type != kRegExpandSz) {
    return std::unexpected(fmt::format(
        "the open command of `{}` is not text (registry value type {})", scheme, value->type));
  }
  auto command = registry_string(*value);
  if (!command) {
    return std::unexpected(fmt::format("the open command of `{}` is not valid UTF-16", scheme));
  }
  // Checked last, so a scheme without a key gives false even when the executable's path is
  // unknown.
  if (!owner.executable) return std::unexpected(owner.executable.error());
  return *command == open_command(*owner.executable);
}

std::expected<void, std::string> RegistryUrlSchemes::register_handler(std::string_view scheme,
                                                                      const SchemeOwner& owner) {
  // Fails before any key is created.
  if (!owner.executable) return std::unexpected(owner.executable.error());
  const std::string& executable = *owner.executable;
  const std::string base = fmt::format("{}{}", kClasses, scheme);

  auto key = registry_.create_key(RegistryHive::kCurrentUser, base);
  if (!key) return registry_failure(key.error());
  if (auto set = set_string(**key, "", fmt::format("URL:{} protocol", owner.identifier)); !set) {
    return registry_failure(set.error());
  }
  // The presence of this value marks the key as a URL scheme for Windows; its text may be empty.
  if (auto set = set_string(**key, "URL Protocol", ""); !set) return registry_failure(set.error());

  struct Entry {
    std::string subkey;
    std::string data;
  };
  // The open command is written last. An earlier failure leaves the keys written so far in place,
  // with any previous command unchanged.
  for (const Entry& entry : {Entry{"\\DefaultIcon", executable + ",0"},
                             Entry{"\\shell\\open\\command", open_command(executable)}}) {
    auto sub = registry_.create_key(RegistryHive::kCurrentUser, base + entry.subkey);
    if (!sub) return registry_failure(sub.error());
    if (auto set = set_string(**sub, "", entry.data); !set) return registry_failure(set.error());
  }
  return {};
}

std::expected<void, std::string> RegistryUrlSchemes::unregister_handler(std::string_view scheme,
                                                                        const SchemeOwner&) {
  const std::string base = fmt::format("{}{}", kClasses, scheme);
  // A failed machine-wide removal returns before the user's registration is touched.
  for (auto hive : {RegistryHive::kLocalMachine, RegistryHive::kCurrentUser}) {
    // Skipping a key that does not open lets removal of an unregistered scheme succeed. The handle
    // opened here is closed before delete_tree runs.
    if (!registry_.open_key(hive, base, RegistryAccess::kRead)) continue;
    if (auto deleted = registry_.delete_tree(hive, base); !deleted) {
      return registry_failure(deleted.error());
    }
  }
  return {};
}

}  // namespace dovra::platform
