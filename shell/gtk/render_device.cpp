/*
 * Tries nvidiactl first, then scans dri for a name that starts with renderD; errors count as a
 * find, except a missing dri folder.
 */
#include "shell/gtk/render_device.hpp"

#include <system_error>

namespace dovra::shell::gtk {

bool has_render_device(const std::filesystem::path& devices) {
  std::error_code error;
  if (std::filesystem::exists(devices / "nvidiactl", error) || error) return true;
  std::filesystem::directory_iterator entry(devices / "dri", error);
  if (error) return error != std::errc::no_such_file_or_directory;
  for (const std::filesystem::directory_iterator end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().filename().string().starts_with("renderD")) return true;
  }
  // A failed increment ends the loop with the error set, so a scan cut short answers true.
  return static_cast<bool>(error);
}

}  // namespace dovra::shell::gtk
