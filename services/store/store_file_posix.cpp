// Reading store files with POSIX calls (platform/file_replace.hpp replaces them).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "services/store/store_file.hpp"

namespace dovra::store {

namespace {

ReadFailure failure(int code) {
  // Only ENOENT counts as missing, so a refused open (EACCES) is reported as a file that is there
  // but unreadable.
  return ReadFailure{.missing = code == ENOENT, .message = std::system_category().message(code)};
}

}  // namespace

std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure(errno));
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal arrived before any byte was read, so the same read is tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(failure(code));
    }
    // Zero bytes mean the end, so an empty file gives an empty string.
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace dovra::store
