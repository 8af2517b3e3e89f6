/*
 * Measures a program's start-up by polling its window from outside, then asks that window to close
 * and collects the exit status. The steps share one window id, which is 0 until a window is found.
 * Memory is read before the close request, since an ended process has no VmHWM line left to read.
 */
#include "tests/e2e/window_probe.hpp"

#include <fstream>
#include <string>
#include <thread>

namespace dovra::e2e {

StartUpReport probe_start_up(XDisplay& x, Program& program,
                             std::chrono::steady_clock::time_point started,
                             const StartUpProbe& probe) {
  StartUpReport report;
  XDisplay::Window window = 0;
  // Looks often: the paint time is only as fine as this.
  while (std::chrono::steady_clock::now() - started < probe.timeout) {
    if (auto status = program.wait_exit(0ms)) {
      report.status = status;
      return report;
    }
    if (window == 0) window = x.find_window(program.pid());
    // A failed read gives nothing, which equals no colour, not even 0.
    if (window != 0 && x.centre_pixel(window) == probe.colour) {
      report.paint = std::chrono::steady_clock::now() - started;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }

  std::this_thread::sleep_for(probe.settle);
  report.peak_kb = peak_resident_kb(program.pid());
  if (window == 0) window = x.find_window(program.pid());
  if (window != 0) {
    x.request_close(window);
    report.close_requested = true;
  }
  report.status = program.wait_exit(probe.timeout);
  return report;
}

// std::stol skips the tab and spaces and stops at " kB", so the example line below gives 151234.
std::optional<long> peak_resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmHWM:\t  151234 kB"
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

}  // namespace dovra::e2e
