// Reading a file whole with POSIX calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_read.hpp"

namespace dovra::platform {

namespace {

ReadError failure(int code) {
  return ReadError{.kind = code == ENOENT ? ReadError::Kind::kMissing : ReadError::Kind::kSystem,
                   .error = OsError::from_errno(code)};
}

}  // namespace

std::expected<std::string, ReadError> read_file(const std::filesystem::path& path,
                                                const ReadOptions& options) {
  // Without blocking when only regular files are read: opening a FIFO would wait for a writer.
  // Regular files ignore the flag.
  const int flags = O_RDONLY | O_CLOEXEC | (options.regular_only ? O_NONBLOCK : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(failure(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::size_t expected_size = 0;
  if (options.regular_only || options.max_bytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(failure(errno));
    if (options.regular_only && !S_ISREG(info.st_mode)) {
      return std::unexpected(ReadError{.kind = ReadError::Kind::kNotRegular});
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (auto refused = refuse_size(size, options)) return std::unexpected(std::move(*refused));
    expected_size = static_cast<std::size_t>(size);
  }
  std::string out;
  out.reserve(expected_size);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // A file that grew while it was read is not read past its limit.
    if (auto refused = refuse_size(out.size(), options)) {
      return std::unexpected(std::move(*refused));
    }
  }
  return out;
}

}  // namespace dovra::platform
