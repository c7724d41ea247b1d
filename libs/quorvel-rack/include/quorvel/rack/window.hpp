#pragma once
// The rack's window seam: top-level windows owned by a thread, window timers, and the thread's
// message pump. Windows: Win32 windows (src/native/window_win32.cpp). Linux: an in-memory window
// layer (src/native/window_posix.cpp) that keeps each window with its owning thread and delivers
// its timer messages from that thread's pump, on a clock tests can take over.
//
// What it holds so far is what the plug-in editors' hosting needs of windows: a window to host a
// view in, the per-window timers that drive editor idle calls, and dispatching the calling
// thread's waiting messages. The editor windows extend this seam (class registration, titles,
// sizing and DPI, window procedure, showing and closing) with the same two implementations.
//
// Rules shared by both sides, as the Win32 calls behave:
// - a window belongs to the thread that created it; only that thread's pump dispatches its
//   messages, and timers can be set and killed only by that thread;
// - a timer message is generated when the pump finds the timer's interval elapsed; elapsed
//   intervals do not queue up (one message however late the pump runs);
// - a timer procedure may set or kill timers and create or destroy windows while it runs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "quorvel/base/clock.hpp"

namespace quorvel::rack::window {

// HWND on Windows; an opaque handle of the in-memory layer on Linux.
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

#ifndef _WIN32
// Test handle of the in-memory layer: replace the clock that timers run on. While the manual
// clock is on, time moves only by advance_clock; turning it off goes back to the steady clock.
namespace sim {
void use_manual_clock(bool on);
void advance_clock(std::chrono::milliseconds step);
// Windows that exist at the moment (all threads).
std::size_t window_count();
}  // namespace sim
#endif

}  // namespace quorvel::rack::window
