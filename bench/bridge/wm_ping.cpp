// Pings a program's window the way a window manager does (_NET_WM_PING) and reports how long its
// answers took: every INTERVAL ms until SIGINT or SIGTERM, then one line
//   pings=N answered=N median_ms=.. p99_ms=.. max_ms=.. late=N
// where `late` counts the pings answered after 100 ms or not at all. The window is the largest
// viewable top-level window whose _NET_WM_PID is PID (waited for up to 60 s).
//
//   wm_ping PID [INTERVAL_MS, default 20]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t stop = 0;

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

long window_pid(Display* d, Window w) {
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True), type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  long pid = -1;
  if (pid_atom != None &&
      XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                         &data) == Success &&
      data != nullptr && n == 1) {
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return pid;
}

Window find_window(Display* d, long pid) {
  Window root = DefaultRootWindow(d), r, p, *kids = nullptr, best = 0;
  unsigned n = 0;
  long best_area = 0;
  if (XQueryTree(d, root, &r, &p, &kids, &n) == 0) return 0;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, kids[i], &a) == 0 || a.map_state != IsViewable) continue;
    if (window_pid(d, kids[i]) != pid) continue;
    const long area = static_cast<long>(a.width) * a.height;
    if (area > best_area) best = kids[i], best_area = area;
  }
  if (kids != nullptr) XFree(kids);
  return best;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: wm_ping PID [INTERVAL_MS]\n");
    return 2;
  }
  const long pid = std::atol(argv[1]);
  const int interval = argc > 2 ? std::atoi(argv[2]) : 20;
  std::signal(SIGINT, [](int) { stop = 1; });
  std::signal(SIGTERM, [](int) { stop = 1; });
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 2;
  XSetErrorHandler(ignore_errors);
  Window window = 0;
  for (int i = 0; i < 3000 && window == 0 && !stop; ++i) {
    window = find_window(d, pid);
    if (window == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (window == 0) {
    std::fprintf(stderr, "wm_ping: no window of process %ld\n", pid);
    return 1;
  }
  const Window root = DefaultRootWindow(d);
  // A client answers a ping by sending it back to the root window.
  XSelectInput(d, root, SubstructureNotifyMask);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(d, "_NET_WM_PING", False);

  std::map<unsigned long, double> sent;  // ping id -> when it was sent
  std::vector<double> answers;
  unsigned long next_id = 1;
  double next_send = now_ms();
  while (!stop) {
    if (now_ms() >= next_send) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = window;
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(ping);
      e.xclient.data.l[1] = static_cast<long>(next_id);  // stands for the timestamp
      e.xclient.data.l[2] = static_cast<long>(window);
      XSendEvent(d, window, False, NoEventMask, &e);
      XFlush(d);
      sent[next_id++] = now_ms();
      next_send += interval;
    }
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != ClientMessage || e.xclient.message_type != protocols ||
          static_cast<Atom>(e.xclient.data.l[0]) != ping) {
        continue;
      }
      auto it = sent.find(static_cast<unsigned long>(e.xclient.data.l[1]));
      if (it == sent.end()) continue;
      answers.push_back(now_ms() - it->second);
      sent.erase(it);
    }
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, std::max(0, static_cast<int>(next_send - now_ms())));
  }
  const std::size_t pings = next_id - 1;
  std::sort(answers.begin(), answers.end());
  auto at = [&](double q) {
    if (answers.empty()) return -1.0;
    return answers[std::min(answers.size() - 1, static_cast<std::size_t>(q * answers.size()))];
  };
  const auto late = std::count_if(answers.begin(), answers.end(), [](double ms) { return ms > 100; }) +
                    static_cast<long>(sent.size());
  std::printf("pings=%zu answered=%zu median_ms=%.1f p99_ms=%.1f max_ms=%.1f late=%ld\n", pings,
              answers.size(), at(0.5), at(0.99), answers.empty() ? -1.0 : answers.back(), late);
  XCloseDisplay(d);
  return 0;
}
