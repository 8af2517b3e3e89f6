// Start-up as seen from outside the program: how long until a colour shows at the centre of its
// window, the main process's peak resident memory a moment later, and how the program ends when
// its window is closed as a window manager closes it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "tests/e2e/harness.hpp"
#include "tests/e2e/x_display.hpp"

namespace dovra::e2e {

struct StartUpProbe {
  std::uint32_t colour = 0;                  // 0xRRGGBB
  std::chrono::milliseconds settle{200};     // from the paint to the memory reading
  std::chrono::milliseconds timeout{60000};  // for the paint, and again for the exit
};

struct StartUpReport {
  // From the start to the first look that found the colour; nothing when it never showed.
  std::optional<std::chrono::duration<double, std::milli>> paint;
  // VmHWM of the main process `settle` after the paint (or the timeout), in KiB.
  std::optional<long> peak_kb;
  // Whether a window was there to be sent WM_DELETE_WINDOW.
  bool close_requested = false;
  // The exit status after the close request, or of a program that ended before it; nothing when
  // it still ran at the end.
  std::optional<int> status;
};

// Watches `program`, started at `started`, until the colour shows at the centre of its window
// (or the timeout), waits `settle`, reads its peak memory, closes its window and waits for its
// exit.
StartUpReport probe_start_up(XDisplay& x, Program& program,
                             std::chrono::steady_clock::time_point started,
                             const StartUpProbe& probe);

// The peak resident memory (VmHWM) of a live process in KiB; nothing when it cannot be read.
std::optional<long> peak_resident_kb(pid_t pid);

}  // namespace dovra::e2e
