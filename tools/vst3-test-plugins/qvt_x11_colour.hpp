#pragma once
// The colour our test view's X11 editor fills itself with (0xRRGGBB); tests look for it on the
// screen.
namespace qvt_x11 {
inline constexpr unsigned long colour = 0x2E86C1;
}  // namespace qvt_x11
