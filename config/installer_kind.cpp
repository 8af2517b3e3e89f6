// The installer kind marker: 27 bytes in the executable's data that the packaging step rewrites
// (scripts/set-installer-kind.sh). Bytes 0-23 are a fixed prefix by which the step finds the
// field; bytes 24-26 are the kind code. The layout and codes are described in config/README.md.
#include <array>
#include <cstddef>

#include "config/config.hpp"

extern "C" {
extern volatile const char dovra_installer_kind_marker[27];
[[gnu::used]] volatile const char dovra_installer_kind_marker[27] = {
    '_', '_', 'D', 'O', 'V', 'R', 'A', '_', 'I', 'N', 'S', 'T', 'A', 'L',
    'L', 'E', 'R', '_', 'K', 'I', 'N', 'D', '_', '_', 'N', 'S', 'S'};
}

namespace dovra::config {
namespace {

constexpr std::size_t kCodeOffset = 24;

struct KindCode {
  char code[3];
  shell::InstallerKind kind;
};

constexpr KindCode kCodes[] = {
    {{'D', 'E', 'B'}, shell::InstallerKind::kDeb},
    {{'R', 'P', 'M'}, shell::InstallerKind::kRpm},
    {{'A', 'P', 'P'}, shell::InstallerKind::kAppImage},
    {{'M', 'S', 'I'}, shell::InstallerKind::kMsi},
    {{'N', 'S', 'S'}, shell::InstallerKind::kNsis},
};

}  // namespace

std::optional<shell::InstallerKind> installer_kind() {
  // Volatile reads: the bytes may have been rewritten after compilation.
  std::array<char, 3> code{};
  for (std::size_t i = 0; i < code.size(); ++i) {
    code[i] = dovra_installer_kind_marker[kCodeOffset + i];
  }
  for (const auto& entry : kCodes) {
    if (code[0] == entry.code[0] && code[1] == entry.code[1] && code[2] == entry.code[2]) {
      return entry.kind;
    }
  }
  return std::nullopt;
}

}  // namespace dovra::config
