#pragma once
// Real X11 top-level windows for the Linux window layer (Xlib). Each thread that makes windows
// has a display connection of its own, opened at its first window and kept until the thread ends
// (or the server goes); the window's events come on that connection and are read by that thread's
// pump. X window ids are the server's, so any thread may move, size or map a window.
//
// The process's X error handlers are the rack's (x11_errors_posix.cpp): Xlib's own end the process
// at the first error, and its handlers are process-wide while every plug-in editor has display
// connections of its own. An error on a plug-in's connection is kept for the editor it came from;
// one on the page host's toolkit's connection goes to the toolkit's handler; one on our own
// connections (a child window that went away under a request) is dropped. A lost connection
// (the server gone) ends no process: the editors on it are closed.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::rack::window::x11 {

// ---- the process's X error handlers (x11_errors_posix.cpp) ---------------------------------

// Installs the process's X error and I/O error handlers; the first call does it. Every display
// connection made through XOpenDisplay in the process (ours, the plug-ins', the toolkit's) calls
// it, and is given an I/O error exit handler that does not end the process.
void install_error_handlers();
// The page host's toolkit has opened `display` (and installed handlers of its own, as GDK does):
// the rack's handlers go in front again, and that display's errors go to the toolkit's.
void adopt_toolkit_display(void* display);
// A connection of the window layer's own: its errors are dropped.
void note_own_connection(void* display);
// Whether a connection was lost (its server gone, or the connection broken).
bool connection_lost(void* display);
// Whether the server of the display that DISPLAY names was lost under one of our own
// connections: a server that answers at that name since is another one (one that took the freed
// display), and the editors of the lost one's program are not its clients.
bool display_lost();

// The editor window (X window id) that X errors met on this thread are kept for, 0 for none;
// gives the one that was set before.
std::uint32_t set_current_editor(std::uint32_t window);

// An editor window exists / is gone: the record its errors are kept in.
void editor_created(std::uint32_t window);
void editor_destroyed(std::uint32_t window);
// Its connection (or the connection of a plug-in that is its) was lost: the window is closed.
void mark_editor_lost(std::uint32_t window);
bool editor_lost(std::uint32_t window);

// What an editor window met: the X errors on its plug-in's connections (the first described as
// "BadMatch (invalid parameter attributes) in X_ShmPutImage") and whether it was lost.
struct Faults {
  std::uint64_t errors = 0;
  std::string first_error;
  bool lost = false;
};
Faults faults(std::uint32_t window);
// The next fault not yet told, once each: the first X error, then the lost connection.
std::optional<std::string> take_fault(std::uint32_t window);
// X errors on plug-ins' connections that no editor window claims.
std::uint64_t stray_errors();

// The name of a request for an error's text ("X_PolyFillRectangle", "X_ShmPutImage"), from
// Xlib's error database; "request 130.3" when it has none (x11_request_posix.cpp).
std::string request_name(void* display, int major, int minor);

// ---- windows ---------------------------------------------------------------------------------

// Whether the process has a display to make windows on (DISPLAY names a server that accepts us).
// A display found is kept. Until one is, `look_again` looks anew (an editor's opening does, so a
// server started after the program is used); otherwise the last look's answer is given.
bool available(bool look_again = false);

// The calling thread's connection descriptor, -1 when it has none open.
int connection_fd();
// Whether `fd` is a connection to the X server that the calling thread's own connection is on (a
// plug-in's, made through Xlib or xcb): a socket whose peer has the address of that connection's
// peer. False when the thread has no connection open (x11_peer_posix.cpp).
bool is_server_connection(int fd);
// Sends what the calling thread's connection holds; whether events wait to be read.
bool flush_and_check();

// The text of a window that cannot be made because the X server cannot be reached (`create`'s).
inline constexpr std::string_view no_server_text = "Cannot open the X display.";
// The text of a window that cannot be made because the X server is there and refuses new clients
// (at its client limit).
inline constexpr std::string_view full_server_text = "the X server takes no more connections";

// Whether the X server takes a new connection now, as a plug-in's own would be, with the calling
// thread's connection opened first when it has none (and kept). The text of the refusal
// otherwise: the server at its client limit, or gone (`no_server_text`).
std::expected<void, std::string> check_new_connection();

// A top-level window of `width` by `height` at (x, y), unmapped, with the title, the class name
// (WM_CLASS) and the window manager's close protocol. The server's error text when it fails.
std::expected<std::uint32_t, std::string> create(std::u16string_view class_name,
                                                 std::u16string_view title, int x, int y, int width,
                                                 int height, bool resizable);
void destroy(std::uint32_t window);
void set_title(std::uint32_t window, std::u16string_view title);
// Moves and sizes the window; a fixed-size window's size hints follow its size.
void move_resize(std::uint32_t window, int x, int y, int width, int height, bool resizable);
void map_raised(std::uint32_t window);
void withdraw(std::uint32_t window);
void iconify(std::uint32_t window);
void raise(std::uint32_t window);
// Asks the window manager to activate the window (nothing happens without one).
void activate(std::uint32_t window);

// What the user did to the calling thread's windows since the last call.
// `close`: the close box, or the window destroyed by another client (a window manager's kill).
// `lost`: the window's connection, or its plug-in's, to the X server was lost (told at each call
// until the window is destroyed).
struct Event {
  enum class Kind { close, configure, map, unmap, lost } kind;
  std::uint32_t window = 0;
  int width = 0;
  int height = 0;
};
std::vector<Event> take_events();

}  // namespace quorvel::rack::window::x11
