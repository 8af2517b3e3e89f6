#include "platform/file_replace.hpp"

#include <system_error>

namespace dovra::platform {

std::expected<std::filesystem::path, OsError> final_target(const std::filesystem::path& path) {
  // As many links as the system itself follows before it gives up.
  constexpr int kMaxLinks = 40;
  std::filesystem::path at = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    std::error_code error;
    if (!std::filesystem::is_symlink(at, error)) return at;
    std::filesystem::path next = std::filesystem::read_symlink(at, error);
    if (error) return std::unexpected(OsError::from(error));
    at = next.is_absolute() ? std::move(next) : at.parent_path() / next;
  }
  return std::unexpected(
      OsError::from(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
}

std::expected<std::filesystem::path, OsError> written_file(const std::filesystem::path& path,
                                                           const ReplaceOptions& options) {
  if (!options.follow_links) return path;
  return final_target(path);
}

}  // namespace dovra::platform
