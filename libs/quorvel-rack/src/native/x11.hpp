#pragma once
// Real X11 top-level windows for the Linux window layer (Xlib). Each thread that makes windows
// has a display connection of its own, opened at its first window and closed when the thread
// ends; the window's events come on that connection and are read by that thread's pump. X window
// ids are the server's, so any thread may move, size or map a window.
//
// Nothing here lets a request fail on the server: Xlib ends the process on an X error that no
// handler takes, and the handler is process-wide (the page host and the plug-ins have theirs), so
// every request names a window that exists and asks nothing the server can refuse.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::rack::window::x11 {

// Whether the process has a display to make windows on (DISPLAY names a server that accepts us).
// Looked at once per process.
bool available();

// The calling thread's connection descriptor, -1 when it has none open.
int connection_fd();
// Sends what the calling thread's connection holds; whether events wait to be read.
bool flush_and_check();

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
struct Event {
  enum class Kind { close, configure, map, unmap } kind;
  std::uint32_t window = 0;
  int width = 0;
  int height = 0;
};
std::vector<Event> take_events();

}  // namespace quorvel::rack::window::x11
