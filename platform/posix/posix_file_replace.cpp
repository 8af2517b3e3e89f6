// Replacing a file with POSIX calls: open (O_EXCL), write, fchmod, fsync, close, rename, and an
// fsync of the folder that makes the rename itself durable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "platform/file_replace.hpp"

namespace dovra::platform {

namespace {

// A temporary file of this process left behind by a crash may hold the next name: so many names
// are tried before giving up.
constexpr int kNameTries = 100;

}  // namespace

std::expected<void, OsError> replace_file(const std::filesystem::path& given,
                                          std::string_view bytes, const ReplaceOptions& options) {
  auto target = written_file(given, options);
  if (!target) return std::unexpected(target.error());
  const std::filesystem::path& path = *target;
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp;
  int fd = -1;
  for (int tries = 0; fd < 0; ++tries) {
    temp = path.parent_path() /
           fmt::format(".{}.{}-{}.tmp", path.filename().string(), ::getpid(), counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || tries + 1 == kNameTries)) {
      return std::unexpected(OsError::from_errno(errno));
    }
  }
  // Without a mode of its own the new file keeps the permission bits of the one it replaces.
  std::optional<unsigned> mode = options.mode;
  if (struct stat existing{}; !mode && ::stat(path.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  }
  int failure = 0;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (failure == 0 && mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) {
    failure = errno;
  }
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temp.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(OsError::from_errno(failure));
  }
  // Make the rename itself durable; a failure here leaves the new contents in place anyway.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace dovra::platform
