/*
 * Tries the folder beside the program, then an absolute extension path, then a prefix found by
 * peeling program_dir off the program's own folder. Only the first candidate is looked up on disk.
 */
#include "src/lib/extension_dir.hpp"

#include <system_error>
#include <vector>

namespace dovra::app {

namespace fs = std::filesystem;

fs::path find_extension_dir(const fs::path& program, std::string_view program_dir,
                            std::string_view extension_dir) {
  const fs::path dir = program.parent_path();
  fs::path beside = dir / "dovra-webext";
  // With an error code, a failed lookup counts as no folder instead of throwing.
  std::error_code error;
  if (fs::is_directory(beside, error)) return beside;
  const fs::path installed(extension_dir);
  if (installed.is_absolute()) return installed;
  // The prefix is the program's folder less the names of the program folder.
  const fs::path bin(program_dir);
  const std::vector<fs::path> names(bin.begin(), bin.end());
  fs::path prefix = dir;
  // Names come off from the end: /opt/lib/app with "lib/app" drops app, then lib, leaving /opt.
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (prefix.filename() != *name) return beside;
    prefix = prefix.parent_path();
  }
  return prefix / installed;
}

}  // namespace dovra::app
