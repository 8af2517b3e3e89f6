// What reaches the deep-link service from outside the program: the start-up arguments and a
// per-user registry file that any program of the user may have written. The input is the
// arguments, separated by NUL bytes, then two NUL bytes, then the registry file (arguments alone
// when there are no two NUL bytes in a row). The start-up link found must be the one argument,
// a URL of the configured scheme; the registry form of the scheme handler reads any file as a
// result or a failure, never an exception.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url_schemes.hpp"
#include "services/deep_link/deep_link.hpp"
#include "support/url/url.hpp"
#include "tests/platform/file_registry.hpp"

namespace {

using namespace dovra;

const std::filesystem::path& registry_folder() {
  static const std::filesystem::path folder = [] {
    char name[] = "/tmp/dovra-deep-link-fuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(registry_folder(), ignored);
    });
    return std::filesystem::path(name);
  }();
  return folder;
}

void check_startup_link(const std::vector<std::string>& args) {
  deep_link::Settings settings;
  settings.desktop.push_back({.schemes = {"dovra"}});
  const auto link = deep_link::startup_link(args, settings);
  if (!link) return;
  if (args.size() != 2) std::abort();
  auto parsed = url::Url::parse(*link);
  if (!parsed || parsed->scheme() != "dovra" || parsed->href() != *link) std::abort();
}

void check_registry(std::string_view file) {
  const auto& folder = registry_folder();
  std::ofstream(folder / "HKCU.json", std::ios::binary | std::ios::trunc) << file;
  platform::FileRegistry registry(
      {.user_dir = folder, .machine_dir = folder / "machine", .machine_writable = false});
  platform::RegistryUrlSchemes schemes(registry);
  const platform::SchemeOwner owner{"com.dovra.desktop", "Dovra", "/opt/dovra/dovra"};
  for (const std::string_view scheme : {"dovra", ""}) (void)schemes.is_registered(scheme, owner);
  (void)schemes.unregister_handler("dovra", owner);
  std::ofstream(folder / "HKCU.json", std::ios::binary | std::ios::trunc) << file;
  (void)schemes.register_handler("dovra", owner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find(std::string_view("\0\0", 2));
  const std::string_view arg_text = input.substr(0, split);
  std::vector<std::string> args{"dovra"};
  for (std::size_t start = 0; start < arg_text.size();) {
    const auto end = std::min(arg_text.find('\0', start), arg_text.size());
    args.emplace_back(arg_text.substr(start, end - start));
    start = end + 1;
  }
  check_startup_link(args);
  if (split != std::string_view::npos) check_registry(input.substr(split + 2));
  return 0;
}
