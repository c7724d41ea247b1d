#pragma once
// The handle of the in-memory window layer (Linux builds), by which tests play the user and the
// clock and read back what windows were asked. The layer itself (window_posix.cpp) implements it.
#ifndef _WIN32
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/rack/window.hpp"

namespace quorvel::rack::window {

// Test handle of the in-memory layer: replace the clock that timers run on. While the manual
// clock is on, time moves only by advance_clock; turning it off goes back to the steady clock.
namespace sim {
void use_manual_clock(bool on);
void advance_clock(std::chrono::milliseconds step);
// Windows that exist at the moment (all threads).
std::size_t window_count();

// The DPI that windows created from now on report (96 at start; any value, 0 included).
void set_default_dpi(std::uint32_t dpi);
// User input, delivered to the window procedure by the owning thread's next dispatch (it wakes
// the owner's wait). The user moves a window to another monitor: its DPI becomes `dpi` at once and
// WM_DPICHANGED follows with that DPI and the suggested rectangle (the outer size scaled by new /
// old DPI).
void change_dpi(Handle window, std::uint32_t dpi);
// The user clicks the close box: WM_CLOSE.
void user_close(Handle window);
// The windows of a class that exist now (all threads), in creation order.
std::vector<Handle> windows_of_class(std::u16string_view class_name);

// The z-order and activation calls a window received, in order: "topmost", "notopmost",
// "restore", "foreground".
std::vector<std::string> z_order_calls(Handle window);
// Whether the window was created per-monitor DPI aware (its thread's or the process's setting).
bool created_dpi_aware(Handle window);
// How many polls the waits of threads with real windows (or watched descriptors) have made so far.
std::uint64_t descriptor_polls();
}  // namespace sim

}  // namespace quorvel::rack::window
#endif
