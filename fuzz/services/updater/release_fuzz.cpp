// What an update server sends: the release document and the package's Content-Length. Any input
// either fails with a message or gives a release whose package choice and version decision
// never fail on their own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/updater/release.hpp"
#include "services/updater/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dovra;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)updater::content_length(text);

  auto document = json::parse_strict(text);
  if (!document) return 0;
  auto release = updater::read_release(*document);
  if (!release) {
    if (release.error().empty()) std::abort();
    return 0;
  }
  if (!release->platforms && !release->everywhere) std::abort();
  const auto current = *semver::parse("0.6.0");
  for (const auto& target : {std::optional<std::string>(), std::optional<std::string>("beta")}) {
    auto chosen = updater::choose_package(*release, target, shell::InstallerKind::kNsis);
    if (!chosen && chosen.error().empty()) std::abort();
  }
  (void)updater::is_offered(release->version, current, updater::VersionRule::kNewer);
  // The version a release carries always reads back as itself.
  auto again = semver::parse(release->version.to_string());
  if (!again || !(*again == release->version)) std::abort();
  return 0;
}
