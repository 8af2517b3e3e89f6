/*
 * Looks at other programs' windows through one Xlib connection, which the object holds from open
 * to its destructor. A caller gets a window id from find_window and passes it to the other calls.
 * The window may vanish between two calls, so X errors are swallowed and a failed read turns into
 * an empty result.
 */
#include "tests/e2e/x_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace dovra::e2e {

namespace {

Display* as_display(void* display) {
  return static_cast<Display*>(display);
}

// Windows come and go while the tests look at them: a vanished one is skipped.
int ignore_errors(Display*, XErrorEvent*) {
  // Xlib's default handler would print the error and exit the test program.
  return 0;
}

std::optional<unsigned long> cardinal_property(Display* display, ::Window window,
                                               const char* name) {
  // True means the atom is not created here: None tells that the name is unknown to the server, so
  // no window can have the property.
  const Atom atom = XInternAtom(display, name, True);
  if (atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> value;
  // Asks for one 32-bit item. For a property of another type Xlib still reports Success, but with
  // a count of 0. Format 32 items arrive as unsigned long, 8 bytes wide on 64-bit Linux.
  if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && count == 1 && format == 32) {
    value = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return value;
}

}  // namespace

std::unique_ptr<XDisplay> XDisplay::open(const char* name) {
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return nullptr;
  // The handler applies to the whole process, not to this connection alone.
  XSetErrorHandler(ignore_errors);
  return std::unique_ptr<XDisplay>(new XDisplay(display));
}

XDisplay::~XDisplay() {
  XCloseDisplay(as_display(display_));
}

XDisplay::Window XDisplay::find_window(int pid) {
  Display* display = as_display(display_);
  ::Window root = DefaultRootWindow(display), parent = 0, found_root = 0, best = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  long best_area = 0;
  if (XQueryTree(display, root, &found_root, &parent, &children, &count) == 0) return 0;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) == 0 ||
        attributes.map_state != IsViewable) {
      continue;
    }
    // An absent property compares unequal to any pid, so such windows are skipped too.
    if (cardinal_property(display, children[i], "_NET_WM_PID") != static_cast<unsigned long>(pid)) {
      continue;
    }
    const long area = long{attributes.width} * attributes.height;
    if (area > best_area) {
      best_area = area;
      best = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  return best;
}

std::string XDisplay::title(Window window) {
  Display* display = as_display(display_);
  std::string title;
  const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units, so up to 4096 bytes are read. A missing property leaves the
  // title empty, which leads to the older WM_NAME below.
  if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && format == 8) {
    title.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (title.empty()) {
    char* plain = nullptr;
    if (XFetchName(display, window, &plain) != 0 && plain != nullptr) title = plain;
    if (plain != nullptr) XFree(plain);
  }
  return title;
}

std::optional<std::pair<int, int>> XDisplay::size(Window window) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(as_display(display_), window, &attributes) == 0) return std::nullopt;
  return std::pair{attributes.width, attributes.height};
}

std::optional<std::uint32_t> XDisplay::pixel(Window window, int x, int y) {
  Display* display = as_display(display_);
  // A point outside the window, or a window that is not viewable, is an X error; the handler
  // ignores it and the image is null.
  XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  // The mask drops the top byte: 0xff336699 becomes 0x336699.
  const auto value = static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xffffff);
  XDestroyImage(image);
  return value;
}

std::optional<std::uint32_t> XDisplay::centre_pixel(Window window) {
  Display* display = as_display(display_);
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0) return std::nullopt;
  return pixel(window, attributes.width / 2, attributes.height / 2);
}

void XDisplay::request_close(Window window) {
  Display* display = as_display(display_);
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  // Without the flush the message could stay in Xlib's buffer while the caller waits for the
  // program to exit.
  XFlush(display);
}

}  // namespace dovra::e2e
