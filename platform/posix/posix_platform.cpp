// The Linux platform: XDG folders for the known folders, /proc/self/exe for the executable path,
// getrandom for the random source, the desktop's handler database for URL schemes
// (desktop_url_schemes.hpp), and a detached child process for the shell's "open" verb.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/command_line.hpp"
#include "platform/platform.hpp"
#include "platform/posix/desktop_url_schemes.hpp"

namespace dovra::platform {

namespace {

std::vector<std::string>& recorded_args() {
  static std::vector<std::string> args;
  return args;
}

// The program file the shell would start: a name without a slash is looked up in PATH.
std::optional<std::string> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    // The folder stays a view until the name is put together: g++ 12 at -O3 took the assignment
    // of "." to a fresh string for an overlapping copy (-Wrestrict).
    std::string_view dir = dirs.substr(0, colon);
    if (dir.empty()) dir = ".";
    std::string candidate;
    candidate.append(dir).append(1, '/').append(program);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Closes every descriptor from 3 up except `keep`, so that the started program holds none of our
// files (and none of the locks on them). Async-signal-safe.
void close_descriptors_except(int keep, int limit) {
  bool closed = true;
  if (keep > 3 && ::close_range(3, static_cast<unsigned>(keep) - 1, 0) != 0) closed = false;
  if (closed && ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) != 0) closed = false;
  if (closed) return;
  for (int fd = 3; fd < limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

void report_errno(int fd) {
  const int error = errno;
  const char* bytes = reinterpret_cast<const char*>(&error);
  std::size_t done = 0;
  while (done < sizeof error) {
    const ssize_t wrote = ::write(fd, bytes + done, sizeof error - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

// Starts the program in a session of its own through an intermediate child that exits at once,
// so the program is never our child: nothing waits for it and it leaves no zombie behind. A
// close-on-exec pipe carries the errno of a failed exec back.
std::expected<void, OsError> spawn_detached(const std::string& file,
                                            const std::vector<std::string>& args) {
  // Everything the children need is prepared here: after fork only async-signal-safe calls are
  // allowed, since other threads may hold locks (the allocator's among them).
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
  const int limit = static_cast<int>(max_fd);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(OsError::from_errno(errno));

  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::unexpected(OsError::from_errno(error));
  }
  if (middle == 0) {
    ::close(pipe_fds[0]);
    ::setsid();
    const pid_t child = ::fork();
    if (child < 0) {
      report_errno(pipe_fds[1]);
      ::_exit(1);
    }
    if (child == 0) {
      // A program starts with every signal at its default and none blocked, whatever we set.
      for (int number = 1; number < NSIG; ++number) ::sigaction(number, &default_action, nullptr);
      ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
      close_descriptors_except(pipe_fds[1], limit);
      ::execv(file.c_str(), argv.data());
      report_errno(pipe_fds[1]);
      ::_exit(127);
    }
    ::_exit(0);
  }

  ::close(pipe_fds[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Blocks until the program's exec succeeded (the pipe closes) or failed (its errno arrives).
  int child_error = 0;
  std::size_t got = 0;
  char* into = reinterpret_cast<char*>(&child_error);
  while (got < sizeof child_error) {
    const ssize_t n = ::read(pipe_fds[0], into + got, sizeof child_error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(pipe_fds[0]);
  if (got == sizeof child_error) return std::unexpected(OsError::from_errno(child_error));
  return {};
}

class PosixPlatform final : public Platform {
 public:
  std::expected<std::filesystem::path, OsError> known_folder(KnownFolder folder) override {
    const char* xdg = folder == KnownFolder::kRoamingAppData ? "XDG_CONFIG_HOME" : "XDG_DATA_HOME";
    const char* fallback = folder == KnownFolder::kRoamingAppData ? ".config" : ".local/share";
    if (const char* value = std::getenv(xdg); value != nullptr && value[0] == '/') {
      return std::filesystem::path(value);
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
      return std::filesystem::path(home) / fallback;
    }
    return std::unexpected(OsError{ENOENT, "The system cannot find the file specified."});
  }

  std::optional<std::string> get_env(std::string_view name) override {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::expected<void, OsError> set_env(std::string_view name, std::string_view value) override {
    if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
      return std::unexpected(OsError::from_errno(errno));
    }
    return {};
  }

  std::vector<std::string> args() override { return recorded_args(); }

  std::expected<std::filesystem::path, OsError> executable_path() override {
    std::error_code error;
    auto path = std::filesystem::canonical("/proc/self/exe", error);
    if (error) return std::unexpected(OsError::from_errno(error.value()));
    return path;
  }

  std::filesystem::path temp_dir() override {
    if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && dir[0] != '\0') return dir;
    return "/tmp";
  }

  std::expected<void, OsError> random_bytes(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(OsError::from_errno(errno));
      }
      done += static_cast<std::size_t>(got);
    }
    return {};
  }

  // The shell's "open" verb: the program started detached, its arguments split from the
  // parameters text by the Windows command-line rules.
  std::expected<void, OsError> shell_execute(const std::filesystem::path& program,
                                             std::string_view parameters) override {
    const std::string name = program.string();
    if (name.empty()) return std::unexpected(OsError::from_errno(ENOENT));
    const auto file = find_program(name);
    if (!file) return std::unexpected(OsError::from_errno(ENOENT));
    std::vector<std::string> args = split_command_line(parameters);
    args.insert(args.begin(), name);
    return spawn_detached(*file, args);
  }
};

}  // namespace

std::unique_ptr<Platform> make_native() {
  return std::make_unique<PosixPlatform>();
}

UrlSchemes& native_url_schemes() {
  static DesktopUrlSchemes schemes;
  return schemes;
}

std::string system_message(std::uint32_t code) {
  return std::strerror(static_cast<int>(code));
}

void record_args(int argc, char** argv) {
  auto& args = recorded_args();
  args.assign(argv, argv + argc);
}

}  // namespace dovra::platform
