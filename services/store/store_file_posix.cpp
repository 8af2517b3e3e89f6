// Reading store files with POSIX calls (platform/file_replace.hpp replaces them).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "services/store/store_file.hpp"

namespace dovra::store {

namespace {

std::string os_message(int code) {
  return std::system_category().message(code);
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_message(errno));
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return std::unexpected(os_message(code));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace dovra::store
