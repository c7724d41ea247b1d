// Win32 side of the window seam: plain top-level windows, SetTimer/KillTimer, PeekMessage pump.
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "quorvel/rack/window.hpp"

namespace quorvel::rack::window {

namespace {

constexpr const wchar_t* host_class = L"QuorvelRackHost";

void register_host_class() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = host_class;
    RegisterClassExW(&wc);  // a failure shows in CreateWindowExW
  });
}

std::string last_error_text() {
  DWORD code = GetLastError();
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  for (DWORD i = 0; i < n; ++i)
    text.push_back(buffer[i] < 0x80 ? static_cast<char>(buffer[i]) : '?');
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  char code_text[16];
  wsprintfA(code_text, "0x%08X", code == 0 ? 0u : (0x80070000u | (code & 0xFFFFu)));
  return text.empty() ? std::string(code_text) : text + " (" + code_text + ")";
}

}  // namespace

std::expected<Handle, std::string> create_window() {
  register_host_class();
  HWND w = CreateWindowExW(0, host_class, L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           640, 400, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!w) return std::unexpected(last_error_text());
  return static_cast<Handle>(w);
}

void destroy_window(Handle window) {
  DestroyWindow(static_cast<HWND>(window));
}

bool set_timer(Handle window, std::uintptr_t id, std::uint32_t interval_ms, TimerProc proc) {
  return SetTimer(static_cast<HWND>(window), id, interval_ms,
                  reinterpret_cast<TIMERPROC>(reinterpret_cast<void (*)()>(proc))) != 0;
}

bool kill_timer(Handle window, std::uintptr_t id) {
  return KillTimer(static_cast<HWND>(window), id) != 0;
}

bool wait_for_input(std::chrono::milliseconds limit, const base::Clock&) {
  constexpr DWORD qs_allinput = 0x4FF;
  const auto ms = static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, 0x7FFFFFFF));
  const DWORD r = MsgWaitForMultipleObjectsEx(0, nullptr, ms, qs_allinput, MWMO_INPUTAVAILABLE);
  return r == WAIT_OBJECT_0;
}

bool post_message(Handle window) {
  return PostMessageW(static_cast<HWND>(window), WM_NULL, 0, 0) != 0;
}

std::size_t dispatch_pending() {
  std::size_t n = 0;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    ++n;
  }
  return n;
}

}  // namespace quorvel::rack::window
