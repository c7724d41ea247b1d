// Real X11 top-level windows (Xlib), one display connection per thread that makes windows.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <mutex>

#include "native/x11.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/rack/text.hpp"

namespace quorvel::rack::window::x11 {

namespace {

struct Atoms {
  Atom wm_protocols = 0;
  Atom wm_delete_window = 0;
  Atom net_wm_name = 0;
  Atom utf8_string = 0;
  Atom net_active_window = 0;
};

// The calling thread's connection, open while the thread has windows: closed with its last
// window (an X server that goes away later, as a test's does, then finds no connection to break),
// or when the thread ends.
struct Connection {
  Display* display = nullptr;
  Atoms atoms;
  std::size_t windows = 0;
  ~Connection() { close(); }
  void close() {
    if (display) XCloseDisplay(display);
    display = nullptr;
    windows = 0;
  }
};
thread_local Connection connection;

Connection* open_connection() {
  Connection& c = connection;
  if (!c.display) {
    c.display = XOpenDisplay(nullptr);
    if (c.display) {
      c.atoms.wm_protocols = XInternAtom(c.display, "WM_PROTOCOLS", False);
      c.atoms.wm_delete_window = XInternAtom(c.display, "WM_DELETE_WINDOW", False);
      c.atoms.net_wm_name = XInternAtom(c.display, "_NET_WM_NAME", False);
      c.atoms.utf8_string = XInternAtom(c.display, "UTF8_STRING", False);
      c.atoms.net_active_window = XInternAtom(c.display, "_NET_ACTIVE_WINDOW", False);
    }
  }
  return c.display ? &c : nullptr;
}

void set_size_hints(Display* d, Window w, int width, int height, bool resizable) {
  XSizeHints* hints = XAllocSizeHints();
  if (!hints) return;
  hints->flags = PSize;
  hints->width = width;
  hints->height = height;
  if (!resizable) {
    hints->flags |= PMinSize | PMaxSize;
    hints->min_width = hints->max_width = width;
    hints->min_height = hints->max_height = height;
  }
  XSetWMNormalHints(d, w, hints);
  XFree(hints);
}

unsigned int positive(int v) {
  return v > 0 ? static_cast<unsigned int>(v) : 1u;
}

}  // namespace

bool available() {
  static const bool yes = [] {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    // Windows and plug-ins' own connections may be used from several threads.
    XInitThreads();
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    XCloseDisplay(d);
    return true;
  }();
  return yes;
}

int connection_fd() {
  return connection.display ? ConnectionNumber(connection.display) : -1;
}

bool flush_and_check() {
  Display* d = connection.display;
  if (!d) return false;
  return XEventsQueued(d, QueuedAfterFlush) > 0;
}

std::expected<std::uint32_t, std::string> create(std::u16string_view class_name,
                                                 std::u16string_view title, int x, int y, int width,
                                                 int height, bool resizable) {
  Connection* c = open_connection();
  if (!c) return std::unexpected(std::string("Cannot open the X display."));
  Display* d = c->display;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = BlackPixel(d, screen);
  attrs.event_mask = StructureNotifyMask;
  const Window w =
      XCreateWindow(d, RootWindow(d, screen), x, y, positive(width), positive(height), 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
  if (!w) return std::unexpected(std::string("XCreateWindow failed."));
  XSetWMProtocols(d, w, &c->atoms.wm_delete_window, 1);
  std::string cls = base::utf16_to_utf8_lossy(class_name);
  XClassHint hint{cls.data(), cls.data()};
  XSetClassHint(d, w, &hint);
  set_size_hints(d, w, width, height, resizable);
  set_title(static_cast<std::uint32_t>(w), title);
  XFlush(d);
  ++c->windows;
  return static_cast<std::uint32_t>(w);
}

void destroy(std::uint32_t window) {
  Connection* c = open_connection();
  if (!c) return;
  XDestroyWindow(c->display, window);
  // Done before this returns: another client looking next finds it gone.
  XSync(c->display, False);
  if (c->windows > 0 && --c->windows == 0) c->close();
}

void set_title(std::uint32_t window, std::u16string_view title) {
  Connection* c = open_connection();
  if (!c) return;
  const std::string text = base::utf16_to_utf8_lossy(title);
  // WM_NAME for the older window managers (its text is Latin-1: the UTF-8 bytes of an ASCII title
  // are the same), _NET_WM_NAME in UTF-8 for the others.
  XStoreName(c->display, window, text.c_str());
  XChangeProperty(c->display, window, c->atoms.net_wm_name, c->atoms.utf8_string, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
}

// Sends one request on the calling thread's connection at once (nothing without a connection).
template <class Request>
void send(Request request) {
  if (Connection* c = open_connection()) {
    request(c->display, DefaultScreen(c->display));
    XFlush(c->display);
  }
}

void move_resize(std::uint32_t window, int x, int y, int width, int height, bool resizable) {
  send([&](Display* d, int) {
    set_size_hints(d, window, width, height, resizable);
    XMoveResizeWindow(d, window, x, y, positive(width), positive(height));
  });
}

void map_raised(std::uint32_t window) {
  send([&](Display* d, int) { XMapRaised(d, window); });
}

void withdraw(std::uint32_t window) {
  send([&](Display* d, int screen) { XWithdrawWindow(d, window, screen); });
}

void iconify(std::uint32_t window) {
  send([&](Display* d, int screen) { XIconifyWindow(d, window, screen); });
}

void raise(std::uint32_t window) {
  send([&](Display* d, int) { XRaiseWindow(d, window); });
}

void activate(std::uint32_t window) {
  Connection* c = open_connection();
  if (!c) return;
  Display* d = c->display;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = c->atoms.net_active_window;
  e.xclient.format = 32;
  e.xclient.data.l[0] = 1;  // from an application
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, RootWindow(d, DefaultScreen(d)), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

std::vector<Event> take_events() {
  std::vector<Event> out;
  Connection& c = connection;
  Display* d = c.display;
  if (!d) return out;
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    switch (e.type) {
      case ClientMessage:
        if (e.xclient.message_type == c.atoms.wm_protocols &&
            static_cast<Atom>(e.xclient.data.l[0]) == c.atoms.wm_delete_window)
          out.push_back(Event{Event::Kind::close, static_cast<std::uint32_t>(e.xclient.window)});
        break;
      case ConfigureNotify:
        out.push_back(Event{Event::Kind::configure, static_cast<std::uint32_t>(e.xconfigure.window),
                            e.xconfigure.width, e.xconfigure.height});
        break;
      case MapNotify:
        out.push_back(Event{Event::Kind::map, static_cast<std::uint32_t>(e.xmap.window)});
        break;
      case UnmapNotify:
        out.push_back(Event{Event::Kind::unmap, static_cast<std::uint32_t>(e.xunmap.window)});
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace quorvel::rack::window::x11
