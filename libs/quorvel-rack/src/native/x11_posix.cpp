// Real X11 top-level windows (Xlib), one display connection per thread that makes windows.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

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
  Atom xembed = 0;
  Atom xembed_info = 0;
};

// A plug-in's window inside one of the editor windows (XEmbed: the editor window embeds it).
struct Client {
  Window window = 0;
  Window embedder = 0;
  bool embedded = false;  // told so (it has _XEMBED_INFO)
  bool mapped = false;    // mapped by us, as its _XEMBED_INFO asks
};

// Connecting can fail for a moment under a busy server (its queue of new clients full: EAGAIN,
// ECONNRESET): a failed connect is tried again a few times, this far apart, before it counts.
constexpr int connect_attempts = 5;
constexpr std::chrono::milliseconds connect_retry_pause{25};

Display* open_display() {
  for (int attempt = 1;; ++attempt) {
    if (Display* d = XOpenDisplay(nullptr)) return d;
    if (attempt == connect_attempts) return nullptr;
    std::this_thread::sleep_for(connect_retry_pause);
  }
}

// The calling thread's connection, opened with its first window and kept (each new window would
// otherwise connect again) until the thread ends, or until it is lost: its windows are then
// closed, and the next window connects again.
struct Connection {
  Display* display = nullptr;
  Atoms atoms;
  std::vector<std::uint32_t> windows;  // the top-level windows made on it that exist
  std::vector<Client> clients;         // the plug-ins' windows inside them
  std::vector<Window> focused;         // those of them that have the input focus
  ~Connection() { close(); }
  void close() {
    if (display) XCloseDisplay(display);
    display = nullptr;
    windows.clear();
    clients.clear();
    focused.clear();
  }
};
thread_local Connection connection;

// A child forked from a thread with a connection shares its socket with the parent: it forgets the
// connection without a word to the server (the parent goes on using it) and connects anew.
void forget_connection_in_child() {
  connection.display = nullptr;
  connection.windows.clear();
  connection.clients.clear();
  connection.focused.clear();
}

Connection* open_connection() {
  Connection& c = connection;
  if (!c.display) {
    static std::once_flag at_fork;
    std::call_once(at_fork,
                   [] { ::pthread_atfork(nullptr, nullptr, &forget_connection_in_child); });
    c.display = open_display();
    if (c.display) {
      note_own_connection(c.display);
      c.atoms.wm_protocols = XInternAtom(c.display, "WM_PROTOCOLS", False);
      c.atoms.wm_delete_window = XInternAtom(c.display, "WM_DELETE_WINDOW", False);
      c.atoms.net_wm_name = XInternAtom(c.display, "_NET_WM_NAME", False);
      c.atoms.utf8_string = XInternAtom(c.display, "UTF8_STRING", False);
      c.atoms.net_active_window = XInternAtom(c.display, "_NET_ACTIVE_WINDOW", False);
      c.atoms.xembed = XInternAtom(c.display, "_XEMBED", False);
      c.atoms.xembed_info = XInternAtom(c.display, "_XEMBED_INFO", False);
    }
  }
  return c.display ? &c : nullptr;
}

// The calling thread's connection when it has one that is not lost: requests about windows that
// exist never connect again.
Connection* live_connection() {
  Connection& c = connection;
  return c.display && !connection_lost(c.display) ? &c : nullptr;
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

namespace {

// Whether DISPLAY names a server that accepts us now.
bool display_answers() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  // Windows and plug-ins' own connections may be used from several threads (a second call
  // changes nothing).
  XInitThreads();
  // The process's error handlers are in place before any editor connects.
  install_error_handlers();
  Display* d = open_display();
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

}  // namespace

bool available(bool look_again) {
  enum : int { not_looked, none, found };
  static std::atomic<int> state{not_looked};
  static std::mutex looking;
  const int seen = state.load(std::memory_order_acquire);
  if (seen == found || (seen == none && !look_again)) return seen == found;
  std::lock_guard lock(looking);
  // Another thread may have looked meanwhile: its answer stands for a first look.
  const int now = state.load(std::memory_order_acquire);
  if (now == found || (now == none && seen == not_looked)) return now == found;
  const bool yes = display_answers();
  state.store(yes ? found : none, std::memory_order_release);
  return yes;
}

int connection_fd() {
  Connection* c = live_connection();
  return c ? ConnectionNumber(c->display) : -1;
}

bool flush_and_check() {
  Connection* c = live_connection();
  // A lost connection has something to tell: its windows are closed by the next dispatch.
  if (!c) return connection.display != nullptr;
  return XEventsQueued(c->display, QueuedAfterFlush) > 0 || connection_lost(c->display);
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
  // Its own changes, the plug-in's windows made or reparented in it (XEmbed), and its focus.
  attrs.event_mask = StructureNotifyMask | SubstructureNotifyMask | FocusChangeMask;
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
  // Made by the server before anyone is handed its id: a plug-in makes its own window inside it
  // on a connection of its own, whose requests the server may take before this one's.
  XSync(d, False);
  c->windows.push_back(static_cast<std::uint32_t>(w));
  editor_created(static_cast<std::uint32_t>(w));
  return static_cast<std::uint32_t>(w);
}

void destroy(std::uint32_t window) {
  editor_destroyed(window);
  std::erase(connection.windows, window);
  // The plug-in's windows inside it go with it.
  std::erase_if(connection.clients, [&](const Client& cl) { return cl.embedder == window; });
  std::erase(connection.focused, window);
  Connection* c = live_connection();
  if (!c) return;
  XDestroyWindow(c->display, window);
  // Done before this returns: another client looking next finds it gone.
  XSync(c->display, False);
}

void set_title(std::uint32_t window, std::u16string_view title) {
  Connection* c = live_connection();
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
  if (Connection* c = live_connection()) {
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
  Connection* c = live_connection();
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

namespace {

// ---- XEmbed, the embedder's side ----------------------------------------------------------------
//
// A plug-in makes its window inside the editor window (or reparents one into it). When that
// window carries _XEMBED_INFO, the plug-in follows XEmbed: it is told it is embedded
// (XEMBED_EMBEDDED_NOTIFY, with the editor window and the protocol version), mapped and unmapped
// as the flags of that property ask (now and whenever it changes), and told when the editor
// window is activated and has the focus, or loses them. A window without the property is left as
// the plug-in makes it.

constexpr long xembed_embedded_notify = 0;
constexpr long xembed_window_activate = 1;
constexpr long xembed_window_deactivate = 2;
constexpr long xembed_focus_in = 4;
constexpr long xembed_focus_out = 5;
constexpr long xembed_focus_current = 0;  // FOCUS_IN's detail: the focus stays where it was
constexpr unsigned long xembed_mapped = 1;
constexpr unsigned long xembed_version = 0;  // the protocol version we speak

bool is_editor_window(const Connection& c, Window w) {
  return std::find(c.windows.begin(), c.windows.end(), w) != c.windows.end();
}

bool has_focus(const Connection& c, Window w) {
  return std::find(c.focused.begin(), c.focused.end(), w) != c.focused.end();
}

void send_xembed(Connection& c, Window client, long message, long detail = 0, long data1 = 0,
                 long data2 = 0) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = client;
  e.xclient.message_type = c.atoms.xembed;
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = message;
  e.xclient.data.l[2] = detail;
  e.xclient.data.l[3] = data1;
  e.xclient.data.l[4] = data2;
  XSendEvent(c.display, client, False, NoEventMask, &e);
}

// The editor window was activated and has the focus (or lost them): so has the plug-in's window.
void tell_focus(Connection& c, const Client& cl, bool focused) {
  if (focused) {
    send_xembed(c, cl.window, xembed_window_activate);
    send_xembed(c, cl.window, xembed_focus_in, xembed_focus_current);
  } else {
    send_xembed(c, cl.window, xembed_focus_out);
    send_xembed(c, cl.window, xembed_window_deactivate);
  }
}

// Reads the client's _XEMBED_INFO: tells it it is embedded the first time, and maps or unmaps it
// as its flags ask.
void follow_xembed_info(Connection& c, Client& cl) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(c.display, cl.window, c.atoms.xembed_info, 0, 2, False, AnyPropertyType,
                         &type, &format, &count, &after, &data) != Success)
    return;
  const bool valid = data && format == 32 && count >= 2;
  unsigned long version = 0, flags = 0;
  if (valid) {
    const auto* fields = reinterpret_cast<const unsigned long*>(data);
    version = fields[0];
    flags = fields[1];
  }
  if (data) XFree(data);
  if (!valid) return;  // not (yet) an XEmbed client
  if (!cl.embedded) {
    cl.embedded = true;
    send_xembed(c, cl.window, xembed_embedded_notify, 0, static_cast<long>(cl.embedder),
                static_cast<long>(std::min(version, xembed_version)));
    if (has_focus(c, cl.embedder)) tell_focus(c, cl, true);
  }
  const bool map = (flags & xembed_mapped) != 0;
  if (map && !cl.mapped) XMapWindow(c.display, cl.window);
  if (!map && cl.mapped) XUnmapWindow(c.display, cl.window);
  cl.mapped = map;
  XFlush(c.display);
}

// A window of the plug-in's appeared in the editor window.
void take_client(Connection& c, Window window, Window embedder) {
  auto it = std::find_if(c.clients.begin(), c.clients.end(),
                         [&](const Client& cl) { return cl.window == window; });
  if (it != c.clients.end() && it->embedder == embedder) return;
  if (it != c.clients.end()) c.clients.erase(it);
  // Its property's changes are ours to see from now on; read after asking for them, so that no
  // change falls between.
  XSelectInput(c.display, window, PropertyChangeMask);
  c.clients.push_back(Client{window, embedder});
  follow_xembed_info(c, c.clients.back());
}

void drop_client(Connection& c, Window window) {
  std::erase_if(c.clients, [&](const Client& cl) { return cl.window == window; });
}

// The editor window gained or lost the focus. Moves of the focus within it (to the plug-in's
// window and back), and the pointer's, change nothing.
void follow_focus(Connection& c, const XFocusChangeEvent& e) {
  if (!is_editor_window(c, e.window) || e.detail == NotifyInferior || e.detail == NotifyPointer ||
      e.mode == NotifyGrab || e.mode == NotifyUngrab)
    return;
  const bool focused = e.type == FocusIn;
  if (has_focus(c, e.window) == focused) return;
  if (focused)
    c.focused.push_back(e.window);
  else
    std::erase(c.focused, e.window);
  for (const Client& cl : c.clients)
    if (cl.embedder == e.window && cl.embedded) tell_focus(c, cl, focused);
  XFlush(c.display);
}

// What happens to the plug-in's windows inside the editor windows.
void follow_clients(Connection& c, const XEvent& e) {
  switch (e.type) {
    case CreateNotify:
      if (is_editor_window(c, e.xcreatewindow.parent))
        take_client(c, e.xcreatewindow.window, e.xcreatewindow.parent);
      break;
    case ReparentNotify:
      if (!is_editor_window(c, e.xreparent.event)) break;
      if (e.xreparent.parent == e.xreparent.event)
        take_client(c, e.xreparent.window, e.xreparent.parent);
      else
        drop_client(c, e.xreparent.window);
      break;
    case DestroyNotify:
      drop_client(c, e.xdestroywindow.window);
      break;
    case PropertyNotify:
      if (e.xproperty.atom != c.atoms.xembed_info) break;
      for (Client& cl : c.clients)
        if (cl.window == e.xproperty.window) follow_xembed_info(c, cl);
      break;
    case FocusIn:
    case FocusOut:
      follow_focus(c, e.xfocus);
      break;
    default:
      break;
  }
}

// What the user did to an editor window itself (not to a window inside it).
void take_event(Connection& c, const XEvent& e, std::vector<Event>& out) {
  switch (e.type) {
    case ClientMessage:
      if (e.xclient.message_type == c.atoms.wm_protocols &&
          static_cast<Atom>(e.xclient.data.l[0]) == c.atoms.wm_delete_window)
        out.push_back(Event{Event::Kind::close, static_cast<std::uint32_t>(e.xclient.window)});
      break;
    case ConfigureNotify:
      if (e.xconfigure.event == e.xconfigure.window)
        out.push_back(Event{Event::Kind::configure, static_cast<std::uint32_t>(e.xconfigure.window),
                            e.xconfigure.width, e.xconfigure.height});
      break;
    case MapNotify:
      if (e.xmap.event == e.xmap.window)
        out.push_back(Event{Event::Kind::map, static_cast<std::uint32_t>(e.xmap.window)});
      break;
    case UnmapNotify:
      if (e.xunmap.event == e.xunmap.window)
        out.push_back(Event{Event::Kind::unmap, static_cast<std::uint32_t>(e.xunmap.window)});
      break;
    case DestroyNotify:
      // The window itself, destroyed by another client (ours leave `windows` before we destroy
      // them): closed as its close box closes it. Requests that still name it are refused with
      // errors of our own connection, which are dropped.
      if (e.xdestroywindow.event == e.xdestroywindow.window &&
          is_editor_window(c, e.xdestroywindow.window))
        out.push_back(
            Event{Event::Kind::close, static_cast<std::uint32_t>(e.xdestroywindow.window)});
      else
        follow_clients(c, e);
      break;
    default:
      follow_clients(c, e);
      break;
  }
}

}  // namespace

// Whether the X server of a local display (DISPLAY ":N", "unix:N", with or without a screen) takes
// a connection on its socket, whatever it then answers the client: a server at its client limit
// accepts the socket and refuses the client in its reply, one that is gone accepts nothing. The
// socket is tried as Xlib tries it, in the abstract namespace first, then the file. A display on
// another host is not looked at.
namespace {
bool server_listening() {
  const char* name = std::getenv("DISPLAY");
  std::string_view d = name ? name : "";
  if (d.starts_with("unix:")) d.remove_prefix(4);
  if (!d.starts_with(':')) return false;
  d.remove_prefix(1);
  const std::string_view number = d.substr(0, d.find('.'));
  if (number.empty() || number.size() > 9 ||
      !std::all_of(number.begin(), number.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return false;
  const std::string path = "/tmp/.X11-unix/X" + std::string(number);
  for (const bool abstract : {true, false}) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // A full queue of new clients (EAGAIN) is a server that is there.
    const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 ||
                       errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    if (taken) return true;
  }
  return false;
}
}  // namespace

// Asked before an editor's first call into its plug-in. Many plug-ins open a connection of their
// own there and use it unchecked, and Xlib tries a connection once: ours is made first, tried
// again through a moment of refusals (a server whose last client just left resets, and refuses
// whoever connects meanwhile), and kept, so the server has a client from then on and does not
// reset under the plug-in's. A new connection made and closed beside it then tells that the
// plug-in's will be taken; when it is refused while ours still gets its answer, the server is
// there and at its client limit (ours, kept, goes on working there).
std::expected<void, std::string> check_new_connection() {
  // Lost and not yet closed (the next dispatch closes its windows), or lost before: whatever
  // answers at the display's name now is another server.
  if ((connection.display && connection_lost(connection.display)) || display_lost())
    return std::unexpected(std::string(no_server_text));
  // Ours refused too (the thread's first opening): the server may still be there, full.
  Connection* c = open_connection();
  if (!c)
    return std::unexpected(std::string(server_listening() ? full_server_text : no_server_text));
  // Ours answers first: one that its server dropped unseen would pass for a live one beside a
  // fresh connection to another server at the same name.
  XSync(c->display, False);
  if (connection_lost(c->display)) return std::unexpected(std::string(no_server_text));
  if (Display* fresh = XOpenDisplay(nullptr)) {
    XCloseDisplay(fresh);
    return {};
  }
  XSync(c->display, False);
  if (connection_lost(c->display)) return std::unexpected(std::string(no_server_text));
  return std::unexpected(std::string(full_server_text));
}

std::vector<Event> take_events() {
  std::vector<Event> out;
  Connection& c = connection;
  Display* d = c.display;
  if (!d) return out;
  while (!connection_lost(d) && XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    take_event(c, e, out);
  }
  // The server is gone: every window on the connection is lost with it.
  if (connection_lost(d)) {
    for (std::uint32_t w : c.windows) mark_editor_lost(w);
    const std::vector<std::uint32_t> windows = c.windows;
    c.close();
    c.windows = windows;  // still there for the layer until it destroys them
  }
  // Windows whose plug-in lost its connection, or that were lost with ours.
  for (std::uint32_t w : c.windows)
    if (editor_lost(w)) out.push_back(Event{Event::Kind::lost, w});
  return out;
}

}  // namespace quorvel::rack::window::x11
