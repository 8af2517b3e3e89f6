// Prints the installer kind that this executable's marker names, or "none".
#include <cstdio>

#include "config/config.hpp"

// Starts from `none` and replaces that word just when the optional holds a kind the switch lists,
// so an executable without a kind still prints one line and exits with status 0.
int main() {
  const char* name = "none";
  if (auto kind = dovra::config::installer_kind()) {
    switch (*kind) {
      case dovra::shell::InstallerKind::kDeb:
        name = "deb";
        break;
      case dovra::shell::InstallerKind::kRpm:
        name = "rpm";
        break;
      case dovra::shell::InstallerKind::kAppImage:
        name = "appimage";
        break;
      case dovra::shell::InstallerKind::kMsi:
        name = "msi";
        break;
      case dovra::shell::InstallerKind::kNsis:
        name = "nsis";
        break;
    }
  }
  std::puts(name);
  return 0;
}
