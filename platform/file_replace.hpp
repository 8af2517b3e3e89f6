// Replacing a file's contents in one step: the new contents go to a temporary file beside the
// target, flushed to the disk, which is then renamed over the target, so that a reader or a crash
// sees the old contents or the new ones, never a mix. A crash may leave the temporary file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/platform.hpp"

namespace dovra::platform {

struct ReplaceOptions {
  // Replace the final target of a symbolic link (final_target) and leave the links as they are;
  // otherwise a link at the path is itself replaced by the new file.
  bool follow_links = false;
  // The new file's permission bits on POSIX systems; unset, those of the file it replaces, or
  // those a new file gets (0666 less the process's umask) when there is none. Windows has none.
  std::optional<unsigned> mode;
};

// The file that `path` finally names: the target of a symbolic link (followed link by link, a
// relative target against the link's folder), or `path` itself. Fails on a loop of links.
std::expected<std::filesystem::path, OsError> final_target(const std::filesystem::path& path);

// The file that replace_file writes for `path`: its final target when the options follow links.
std::expected<std::filesystem::path, OsError> written_file(const std::filesystem::path& path,
                                                           const ReplaceOptions& options);

// Writes `bytes` to a new file "." + name + ".<process id>-<number>.tmp" in the target's folder,
// flushes it to the disk and renames it over the target (on POSIX systems the folder is flushed
// after the rename; on Windows MoveFileExW with MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH). On failure the temporary file is removed and the target is as it was;
// the error carries the system's message (on Windows "system error <code>" when the system has
// no text for it).
std::expected<void, OsError> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                          const ReplaceOptions& options = {});

}  // namespace dovra::platform
