// What the end-to-end tests need around the program: a display, temporary folders, the program
// as a child process in a process group of its own, and small servers on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dovra::e2e {

using namespace std::chrono_literals;

// Makes sure $DISPLAY names a display that can be opened, starting a private Xvfb when none is
// set. False when there is no display to be had.
bool ensure_display();

// A display of this test program's own (a private Xvfb started on first use), where no window of a
// test running beside it can cover the one a test watches. Nothing when Xvfb cannot start.
std::optional<std::string> private_display();

// Calls `probe` until it gives a truthy value or the time is up; gives the last value.
template <typename Probe>
auto poll_until(Probe probe, std::chrono::milliseconds timeout) -> decltype(probe()) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto value = probe();
    if (value || std::chrono::steady_clock::now() >= deadline) return value;
    std::this_thread::sleep_for(20ms);
  }
}

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Changes to the inherited environment: a value sets the variable, nothing removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A program started in a process group of its own, its output going to files. The group is
// killed when the object goes, so no engine process outlives a test.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const EnvChanges& env,
          const std::filesystem::path& output_dir);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The exit status (128 + signal number for a signal) once the program has ended, waiting at
  // most `timeout`; nothing while it still runs. Whatever is left of its group is killed then.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool exited() { return wait_exit(0ms).has_value(); }
  std::string out() const;
  std::string err() const;
  // The rest of the first stdout line that starts with `prefix`, waiting at most `timeout`.
  std::optional<std::string> wait_for_line(std::string_view prefix,
                                           std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// Processes below `root` (children, grandchildren, ...) whose command name is `comm`.
std::vector<pid_t> descendants_named(pid_t root, std::string_view comm);
// The value of a variable in the environment a process started with.
std::optional<std::string> process_env(pid_t pid, std::string_view name);

// A server on 127.0.0.1, on the given port or (0) on a free one. A GET request is answered with
// `page` when there is one; every other request (a proxy's CONNECT, a GET without a page) is kept
// open and never answered. Each request's first line is recorded.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string page = {}, int port = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // 0 when the server could not start.
  int port() const { return port_; }
  std::vector<std::string> request_lines() const;
  bool wait_for_request(std::string_view prefix, std::chrono::milliseconds timeout) const;

 private:
  void serve();

  std::string page_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace dovra::e2e
