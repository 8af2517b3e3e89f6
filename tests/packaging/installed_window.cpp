// What the package test reads off the installed program's window from outside: waits for the
// window of PID, prints its title and client size and whether a web process below PID has mapped
// the extension at EXTENSION, then closes the window as a window manager does.
//
//   installed_window PID EXTENSION
//   -> title=<title> width=<w> height=<h> extension_mapped=<yes|no> window_ms=<ms>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/e2e/harness.hpp"
#include "tests/e2e/x_display.hpp"

using namespace dovra::e2e;

namespace {

bool maps_file(pid_t pid, const std::string& path) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with(path)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: installed_window PID EXTENSION\n");
    return 2;
  }
  const pid_t pid = std::atoi(argv[1]);
  const std::string extension = argv[2];
  const auto start = std::chrono::steady_clock::now();
  auto x = poll_until([] { return XDisplay::open(); }, 10s);
  if (!x) {
    std::fprintf(stderr, "installed_window: no display\n");
    return 1;
  }
  const auto window = poll_until([&] { return x->find_window(pid); }, 60s);
  if (window == 0) {
    std::fprintf(stderr, "installed_window: no window of process %d\n", pid);
    return 1;
  }
  const auto window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  std::string title;
  poll_until([&] { return !(title = x->title(window)).empty(); }, 10s);
  // The web process starts with the page; the extension is loaded before the page's first script.
  const bool mapped = poll_until(
      [&] {
        for (pid_t web : descendants_named(pid, "WebKitWebProces")) {
          if (maps_file(web, extension)) return true;
        }
        return false;
      },
      30s);
  const auto size = x->size(window).value_or(std::pair{0, 0});
  std::printf("title=%s width=%d height=%d extension_mapped=%s window_ms=%lld\n", title.c_str(),
              size.first, size.second, mapped ? "yes" : "no", static_cast<long long>(window_ms));
  std::fflush(stdout);
  x->request_close(window);
  return 0;
}
