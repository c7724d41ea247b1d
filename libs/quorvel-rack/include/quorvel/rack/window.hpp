#pragma once
// The rack's window seam: top-level windows owned by a thread, window timers, and the thread's
// message pump. Windows: Win32 windows (src/native/window_win32.cpp). Linux
// (src/native/window_posix.cpp): a layer that keeps each window with its owning thread and
// delivers its timer messages from that thread's pump; when the process has an X display, the
// windows of a registered class are real X11 top-level windows whose handle is the X window id
// (plug-ins embed their own windows in it), otherwise every window is kept in memory only, on a
// clock tests can take over.
//
// It holds what the plug-in editors need of windows: a window to host a view in, the per-window
// timers that drive editor idle calls, dispatching the calling thread's waiting messages, and the
// calls of the editor windows themselves (a registered class with its window procedure, creation
// with title, style and size, user data, DPI and frame metrics, moving and sizing, showing and
// hiding, z-order and foreground, DPI awareness).
//
// Rules shared by both sides, as the Win32 calls behave:
// - a window belongs to the thread that created it; only that thread's pump dispatches its
//   messages, and timers can be set and killed only by that thread;
// - a timer message is generated when the pump finds the timer's interval elapsed; elapsed
//   intervals do not queue up (one message however late the pump runs);
// - a timer procedure may set or kill timers and create or destroy windows while it runs;
// - a size change of a window (set_window_pos, a drag, a DPI change, minimising) sends WM_SIZE to
//   its window procedure at once, with the new client size (0 by 0 and SIZE_MINIMIZED when
//   minimised); creation sends nothing to the procedure of a window without user data.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/clock.hpp"

namespace quorvel::rack::window {

// HWND on Windows; on Linux the X window id of a real window, else an opaque handle of the
// in-memory layer.
using Handle = void*;

inline constexpr std::uint32_t wm_timer = 0x0113;

// A timer procedure: window, message (wm_timer), timer id, the system time in milliseconds.
using TimerProc = void (*)(Handle window, std::uint32_t message, std::uintptr_t id,
                           std::uint32_t time);

// A hidden top-level window owned by the calling thread, or the system's error text.
std::expected<Handle, std::string> create_window();
// Destroys a window of the calling thread and its timers; unknown handles are ignored.
void destroy_window(Handle window);

// Starts, or restarts with the new interval and procedure, timer `id` of a window of the calling
// thread. False when the window is unknown or belongs to another thread.
bool set_timer(Handle window, std::uintptr_t id, std::uint32_t interval_ms, TimerProc proc);
// Stops timer `id`; false when there is no such timer on a window of the calling thread.
bool kill_timer(Handle window, std::uintptr_t id);

// Removes and dispatches every message waiting for the calling thread (timers whose interval has
// elapsed included) until none is left; returns how many were dispatched.
std::size_t dispatch_pending();

// Waits at most `limit` for input to the calling thread's windows: a posted message, or a timer
// whose interval has elapsed. True when input is waiting (it stays queued for dispatch_pending).
// On Windows this is MsgWaitForMultipleObjectsEx with no handles, QS_ALLINPUT and
// MWMO_INPUTAVAILABLE; the limit is measured on `clock` by the in-memory layer.
bool wait_for_input(std::chrono::milliseconds limit, const base::Clock& clock = base::real_clock());

// Posts an empty message to a window: it wakes the owning thread's wait and is dispatched (and
// counted) by that thread's next dispatch_pending. False when the window does not exist.
bool post_message(Handle window);

// Dispatches the calling thread's window messages as they come until `duration` has passed on
// `clock`.
void pump_messages_for(std::chrono::milliseconds duration,
                       const base::Clock& clock = base::real_clock());

// ---- editor windows ------------------------------------------------------------------------

// The kind of window handle (a VST3 platform type) this layer's windows give to the plug-ins
// embedded in them: "HWND" for Win32 windows, "X11EmbedWindowID" for X11 windows, and "HWND" for
// the in-memory layer's windows, whose handles mean nothing outside this process and are taken
// only by our own test plug-ins (no plug-in on Linux takes an HWND). On Linux, asking looks for the
// X display again while none has been found (an editor's opening asks first): a server started
// after the program is then used.
std::string_view platform_type();

inline constexpr std::uint32_t wm_size = 0x0005;
inline constexpr std::uint32_t wm_close = 0x0010;
inline constexpr std::uint32_t wm_dpichanged = 0x02E0;
inline constexpr std::uintptr_t size_restored = 0;
inline constexpr std::uintptr_t size_minimized = 1;

inline constexpr int sw_hide = 0;
inline constexpr int sw_show = 5;
inline constexpr int sw_minimize = 6;
inline constexpr int sw_restore = 9;

inline constexpr std::uint32_t swp_nosize = 0x0001;
inline constexpr std::uint32_t swp_nomove = 0x0002;
inline constexpr std::uint32_t swp_nozorder = 0x0004;
inline constexpr std::uint32_t swp_noactivate = 0x0010;
inline constexpr std::uint32_t swp_showwindow = 0x0040;

// The z-order places of set_window_pos (HWND_TOPMOST, HWND_NOTOPMOST).
inline const Handle hwnd_topmost = reinterpret_cast<Handle>(static_cast<std::intptr_t>(-1));
inline const Handle hwnd_notopmost = reinterpret_cast<Handle>(static_cast<std::intptr_t>(-2));

inline constexpr int cw_usedefault = static_cast<int>(0x80000000u);

// A window procedure: window, message, wParam, lParam; the message's result.
using WindowProc = std::intptr_t (*)(Handle window, std::uint32_t message, std::uintptr_t wparam,
                                     std::intptr_t lparam);

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Sets the process's DPI awareness to per-monitor version 2; false when the call fails (as when
// the awareness is already set).
bool set_process_dpi_awareness_per_monitor_v2();
// The same for the calling thread only (SetThreadDpiAwarenessContext); false when it fails.
bool set_thread_dpi_awareness_per_monitor_v2();

// Registers a window class of the executable's module: class style, window procedure, the arrow
// cursor, no icons, brush or menu, no extra bytes. False when the registration fails.
bool register_class(std::u16string_view name, std::uint32_t class_style, WindowProc proc);

// Whether an editor window can be made now with a plug-in inside it, asked before the plug-in is:
// on Linux with an X display the calling thread's connection is opened when it has none, and the
// X server must take a new connection besides it (a plug-in may open one of its own at its first
// editor call and use it unchecked). Otherwise the text of the window that cannot be made: "the X
// server takes no more connections" (it is there, at its client limit), or "Cannot open the X
// display." (it is gone). Windows and the windows kept in memory always may.
std::expected<void, std::string> check_editor_display();

// CreateWindowExW with extended style 0, no parent, no menu and no creation data; the window
// belongs to the calling thread. The system's description of the error when it fails.
std::expected<Handle, std::string> create_window_ex(std::u16string_view class_name,
                                                    std::u16string_view title, std::uint32_t style,
                                                    int x, int y, int width, int height);

// The window's user data (GWLP_USERDATA); 0 on unknown windows.
void set_user_data(Handle window, std::intptr_t value);
std::intptr_t user_data(Handle window);

// GetDpiForWindow, as the system answers it (0 for an unknown window).
std::uint32_t dpi_for_window(Handle window);
// AdjustWindowRectExForDpi with no menu and extended style 0; false when it fails (the rectangle
// is then left as it was).
bool adjust_window_rect_for_dpi(Rect& rect, std::uint32_t style, std::uint32_t dpi);

// SetWindowPos; the system's description of the error when it fails.
std::expected<void, std::string> set_window_pos(Handle window, Handle insert_after, int x, int y,
                                                int width, int height, std::uint32_t flags);
// ShowWindow; whether the window was visible before.
bool show_window(Handle window, int command);
bool is_iconic(Handle window);
bool set_foreground_window(Handle window);

// DefWindowProcW.
std::intptr_t def_window_proc(Handle window, std::uint32_t message, std::uintptr_t wparam,
                              std::intptr_t lparam);
// SendMessageW: the window procedure runs at once on the owning thread; 0 for unknown windows.
std::intptr_t send_message(Handle window, std::uint32_t message, std::uintptr_t wparam,
                           std::intptr_t lparam);

// What the window is now: its outer and client rectangles, title, style and visibility.
Rect window_rect(Handle window);
Rect client_rect(Handle window);
std::u16string window_title(Handle window);
std::uint32_t window_style(Handle window);
bool is_visible(Handle window);
bool is_window(Handle window);

// ---- what plug-ins' X connections did to an editor window -------------------------------------
//
// On Linux every X error and lost connection in the process comes to the rack's handlers (the
// window layer installs them before any editor connects). An error on a plug-in's own connection
// is kept for the editor window it came from: the one whose scope (below) was open on the thread
// that met it, or the one the connection was opened for; the program goes on. An editor whose
// connection to the X server is lost (or its plug-in's) is closed as the user would close it
// (WM_CLOSE). Windows and the windows kept in memory have none of this.

struct DisplayFaults {
  std::uint64_t x_errors = 0;  // X errors on the plug-in's connections
  std::string first_error;  // the first, "BadMatch (invalid parameter attributes) in X_ShmPutImage"
  bool lost = false;        // closed because the connection to the X server was lost
};
DisplayFaults display_faults(Handle window);
// The next fault not yet told, once each, as the text the owner shows: "X error in the editor:
// {first error}", then "the editor was closed: the connection to the X server was lost".
std::optional<std::string> take_display_fault(Handle window);

// While it lives, X errors met on this thread on a plug-in's connection (and connections opened
// on it) are the editor window's. The pump opens one itself while it delivers a window's messages
// and timers; the editor opens one around its own calls into the view.
class EditorScope {
 public:
  explicit EditorScope(Handle window);
  ~EditorScope();
  EditorScope(const EditorScope&) = delete;
  EditorScope& operator=(const EditorScope&) = delete;

 private:
  std::uint32_t previous_ = 0;
};

#ifndef _WIN32
// The page host's toolkit has opened its X display (an Xlib Display*) and installed X error
// handlers of its own (GDK does): the rack's handlers go in front again, and that display's errors
// go on to the toolkit's. Called by the host on its own thread right after the toolkit starts.
void adopt_toolkit_display(void* x_display);

// Event sources of the calling thread besides its windows, for plug-ins that bring their own (a
// VST3 editor registers its display connection and its timers with the host's run loop): a
// descriptor watched for input, or a timer. Their callbacks run from the thread's
// dispatch_pending (a timer's once its interval elapsed, without a backlog, at least 10 ms apart;
// then a descriptor's whenever it is readable, and a connection to the thread's X server's at
// every dispatch: its client may have read events into a queue of its own, which the descriptor
// does not tell of), and the thread's wait returns for them (for a descriptor only while the
// process has real windows). A callback may add or remove sources.
using SourceId = std::uint64_t;
SourceId watch_fd(int fd, std::function<void()> ready);
SourceId add_thread_timer(std::uint32_t interval_ms, std::function<void()> due);
void remove_source(SourceId id);
#endif

}  // namespace quorvel::rack::window
