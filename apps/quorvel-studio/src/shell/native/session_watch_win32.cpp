#include "quorvel/studio/shell/lifecycle.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

namespace quorvel::studio::shell {
namespace {

// Subclass id 1, reference data 0: the handler is reached through this slot.
std::function<void(std::uintptr_t, std::intptr_t)>* session_handler = nullptr;

LRESULT CALLBACK on_windows_shutdown_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam,
                                          UINT_PTR, DWORD_PTR) {
  if (msg == WM_ENDSESSION && session_handler != nullptr) {
    try {
      (*session_handler)(static_cast<std::uintptr_t>(wparam), static_cast<std::intptr_t>(lparam));
    } catch (...) {
      // Nothing may escape into the window procedure.
    }
  }
  return DefSubclassProc(hwnd, msg, wparam, lparam);
}

}  // namespace

bool install_session_watch(std::uintptr_t hwnd,
                           std::function<void(std::uintptr_t, std::intptr_t)> on_end_session) {
  delete session_handler;
  session_handler =
      new std::function<void(std::uintptr_t, std::intptr_t)>(std::move(on_end_session));
  return SetWindowSubclass(reinterpret_cast<HWND>(hwnd), on_windows_shutdown_proc, 1, 0) != FALSE;
}

}  // namespace quorvel::studio::shell
