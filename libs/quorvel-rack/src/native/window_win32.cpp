// Win32 side of the window seam: plain top-level windows, SetTimer/KillTimer, PeekMessage pump,
// and the calls of the editor windows. The DPI calls of Windows 10 are looked up in user32 at
// their first use; where one is missing the DPI-unaware call (or 96 DPI) takes its place.
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "quorvel/rack/window.hpp"

namespace quorvel::rack::window {

namespace {

// Class of the windows create_window makes. Its procedure is plain DefWindowProcW, which is enough
// because timers on these windows run through their TimerProc and not through a window procedure.
constexpr const wchar_t* host_class = L"QuorvelRackHost";

void register_host_class() {
  static std::once_flag once;
  // Registering a name twice in one process fails, so only one caller registers; threads arriving
  // meanwhile wait until the class exists.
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
  // Read before any other call, since FormatMessageW and LocalFree may overwrite the thread's last
  // error.
  DWORD code = GetLastError();
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer through the buffer argument, hence the cast
  // of its address. IGNORE_INSERTS leaves %1 and the like alone, as no arguments are passed. On
  // failure n is 0 and the text stays empty.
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
  // The code in HRESULT form: access denied, 5, gives 0x80070005. The ten characters and the
  // terminator fit the buffer.
  wsprintfA(code_text, "0x%08X", code == 0 ? 0u : (0x80070000u | (code & 0xFFFFu)));
  return text.empty() ? std::string(code_text) : text + " (" + code_text + ")";
}

template <class F>
F user32_entry(const char* name) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (!user32) return nullptr;
  // Null when this Windows lacks the function; callers keep the result in a static, so each looks
  // it up once and must test it before calling.
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(user32, name)));
}

// DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
const HANDLE per_monitor_v2 = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4));

HWND hwnd(Handle h) {
  return static_cast<HWND>(h);
}

}  // namespace

std::expected<Handle, std::string> create_window() {
  register_host_class();
  // The style lacks WS_VISIBLE, so the window starts hidden; 640 by 400 includes the frame.
  HWND w = CreateWindowExW(0, host_class, L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           640, 400, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!w) return std::unexpected(last_error_text());
  return static_cast<Handle>(w);
}

// Works only on the thread that created the window.
void destroy_window(Handle window) {
  DestroyWindow(static_cast<HWND>(window));
}

// DispatchMessageW calls proc, so it runs inside dispatch_pending on the window's thread, and only
// while that thread pumps. Setting the same window and id again replaces the timer. The casts
// switch off type checking: proc must match TIMERPROC, calling convention included.
bool set_timer(Handle window, std::uintptr_t id, std::uint32_t interval_ms, TimerProc proc) {
  return SetTimer(static_cast<HWND>(window), id, interval_ms,
                  reinterpret_cast<TIMERPROC>(reinterpret_cast<void (*)()>(proc))) != 0;
}

bool kill_timer(Handle window, std::uintptr_t id) {
  return KillTimer(static_cast<HWND>(window), id) != 0;
}

bool wait_for_input(std::chrono::milliseconds limit, const base::Clock&) {
  constexpr DWORD qs_allinput = 0x4FF;
  // A negative limit becomes 0, a plain poll; the upper bound keeps a huge limit from turning into
  // INFINITE (0xFFFFFFFF).
  const auto ms = static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, 0x7FFFFFFF));
  // MWMO_INPUTAVAILABLE also returns for input an earlier peek saw but left queued; without it the
  // wait would sleep on. With no handles passed, WAIT_OBJECT_0 means input, and a timeout gives
  // false.
  const DWORD r = MsgWaitForMultipleObjectsEx(0, nullptr, ms, qs_allinput, MWMO_INPUTAVAILABLE);
  return r == WAIT_OBJECT_0;
}

// WM_NULL does nothing when dispatched; its arrival ends a wait_for_input on the window's thread,
// and dispatch_pending counts it.
bool post_message(Handle window) {
  return PostMessageW(static_cast<HWND>(window), WM_NULL, 0, 0) != 0;
}

std::size_t dispatch_pending() {
  std::size_t n = 0;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    // Posts WM_CHAR for key presses to this same queue, so the loop picks those up and counts them
    // too.
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    ++n;
  }
  return n;
}

std::string_view platform_type() {
  return "HWND";
}

bool set_process_dpi_awareness_per_monitor_v2() {
  using Fn = BOOL(WINAPI*)(HANDLE);
  static const Fn fn = user32_entry<Fn>("SetProcessDpiAwarenessContext");
  // Also false when the process's awareness was already set, by its manifest or an earlier call.
  return fn && fn(per_monitor_v2) != 0;
}

bool set_thread_dpi_awareness_per_monitor_v2() {
  using Fn = HANDLE(WINAPI*)(HANDLE);
  static const Fn fn = user32_entry<Fn>("SetThreadDpiAwarenessContext");
  // The call returns the thread's previous context, null on failure, unlike the BOOL of the
  // process-wide one.
  return fn && fn(per_monitor_v2) != nullptr;
}

bool register_class(std::u16string_view name, std::uint32_t class_style, WindowProc proc) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  // A view need not end in a null, which the API requires; the copy only has to last until
  // registration returns.
  std::u16string z(name);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = class_style;
  wc.lpfnWndProc = reinterpret_cast<WNDPROC>(reinterpret_cast<void (*)()>(proc));
  wc.cbClsExtra = 0;
  wc.cbWndExtra = 0;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));  // null when it fails
  wc.lpszClassName = reinterpret_cast<const wchar_t*>(z.c_str());
  return RegisterClassExW(&wc) != 0;
}

std::expected<void, std::string> check_editor_display() {
  return {};  // a plug-in's windows here are the process's own, on no server
}

std::expected<Handle, std::string> create_window_ex(std::u16string_view class_name,
                                                    std::u16string_view title, std::uint32_t style,
                                                    int x, int y, int width, int height) {
  std::u16string cls(class_name), text(title);
  // The window procedure already receives messages such as WM_CREATE during this call, before the
  // caller can use set_user_data, so user_data gives 0 there.
  HWND w = CreateWindowExW(0, reinterpret_cast<const wchar_t*>(cls.c_str()),
                           reinterpret_cast<const wchar_t*>(text.c_str()), style, x, y, width,
                           height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!w) return std::unexpected(last_error_text());
  return static_cast<Handle>(w);
}

void set_user_data(Handle window, std::intptr_t value) {
  SetWindowLongPtrW(hwnd(window), GWLP_USERDATA, value);
}

std::intptr_t user_data(Handle window) {
  return GetWindowLongPtrW(hwnd(window), GWLP_USERDATA);
}

std::uint32_t dpi_for_window(Handle window) {
  using Fn = UINT(WINAPI*)(HWND);
  static const Fn fn = user32_entry<Fn>("GetDpiForWindow");
  return fn ? fn(hwnd(window)) : 96;
}

bool adjust_window_rect_for_dpi(Rect& rect, std::uint32_t style, std::uint32_t dpi) {
  using Fn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const Fn fn = user32_entry<Fn>("AdjustWindowRectExForDpi");
  RECT r{rect.left, rect.top, rect.right, rect.bottom};
  // Grows a client rectangle to the outer one, with no menu and no extended style, as
  // create_window_ex uses. With a caption, {0, 0, 800, 600} gets a negative top, so take sizes as
  // differences. On failure rect is left untouched.
  const BOOL ok = fn ? fn(&r, style, FALSE, 0, dpi) : AdjustWindowRectEx(&r, style, FALSE, 0);
  if (!ok) return false;
  rect = Rect{r.left, r.top, r.right, r.bottom};
  return true;
}

std::expected<void, std::string> set_window_pos(Handle window, Handle insert_after, int x, int y,
                                                int width, int height, std::uint32_t flags) {
  if (!SetWindowPos(hwnd(window), hwnd(insert_after), x, y, width, height, flags))
    return std::unexpected(last_error_text());
  return {};
}

// Tells whether the window was visible before the call, not whether the call worked.
bool show_window(Handle window, int command) {
  return ShowWindow(hwnd(window), command) != 0;
}

bool is_iconic(Handle window) {
  return IsIconic(hwnd(window)) != 0;
}

bool set_foreground_window(Handle window) {
  return SetForegroundWindow(hwnd(window)) != 0;
}

std::intptr_t def_window_proc(Handle window, std::uint32_t message, std::uintptr_t wparam,
                              std::intptr_t lparam) {
  return DefWindowProcW(hwnd(window), message, wparam, lparam);
}

// Returns only after the window procedure has handled the message, waiting for the other thread if
// the window belongs to one.
std::intptr_t send_message(Handle window, std::uint32_t message, std::uintptr_t wparam,
                           std::intptr_t lparam) {
  return SendMessageW(hwnd(window), message, wparam, lparam);
}

// Outer bounds in screen coordinates; client_rect starts at (0, 0) instead, so its right and
// bottom are the width and height. Both give an all-zero Rect on failure.
Rect window_rect(Handle window) {
  RECT r{};
  if (!GetWindowRect(hwnd(window), &r)) return Rect{};
  return Rect{r.left, r.top, r.right, r.bottom};
}

Rect client_rect(Handle window) {
  RECT r{};
  if (!GetClientRect(hwnd(window), &r)) return Rect{};
  return Rect{r.left, r.top, r.right, r.bottom};
}

std::u16string window_title(Handle window) {
  wchar_t buffer[512];
  // Copies at most 511 characters and a null, cutting longer titles; 0 means an empty title or a
  // failure, and both give an empty string.
  const int n = GetWindowTextW(hwnd(window), buffer, 512);
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), n > 0 ? n : 0);
}

std::uint32_t window_style(Handle window) {
  return static_cast<std::uint32_t>(GetWindowLongPtrW(hwnd(window), GWL_STYLE));
}

bool is_visible(Handle window) {
  return IsWindowVisible(hwnd(window)) != 0;
}

// Handles are reused, so true may refer to a newer window than the one the caller knew.
bool is_window(Handle window) {
  return IsWindow(hwnd(window)) != 0;
}

// Win32 windows have no X connections.
DisplayFaults display_faults(Handle) {
  return {};
}

// Matches display_faults: a caller polling for faults gets none here.
std::optional<std::string> take_display_fault(Handle) {
  return std::nullopt;
}

EditorScope::EditorScope(Handle) {}

EditorScope::~EditorScope() = default;

}  // namespace quorvel::rack::window
