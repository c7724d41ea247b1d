#pragma once
// Small COM helpers shared by the Windows adapters of the device and routing seams: the owning
// interface pointer, the multithreaded apartment calls and the UTF-16 text conversions between
// the system's wchar_t strings and our std::u16string.
#include <windows.h>

#include <string>

#include "native/device_seam.hpp"
#include "quorvel/os/com.hpp"

namespace quorvel::engine::native {

using quorvel::os::Com;

// Joins the calling thread to the multithreaded apartment; undone by mta_leave.
HResult mta_enter();
void mta_leave();

// A system string as UTF-16 (null gives the empty text).
std::u16string from_wide(const wchar_t* text);
// Our UTF-16 text as the system's null-terminated wchar_t string (valid while `s` lives).
const wchar_t* wide(const std::u16string& s);

}  // namespace quorvel::engine::native
