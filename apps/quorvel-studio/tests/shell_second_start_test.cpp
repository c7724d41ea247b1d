// Later starts of the real Windows program while one runs (under wine): the first start, hidden
// in the tray, is brought forward by a second start without arguments and ended by one with
// "--quit"; each later start ends with 0 and never opens a second copy.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "fixtures/core/scoped_data_folder.hpp"
#include "records_fixture.hpp"

namespace quorvel::studio {
namespace {

namespace fs = std::filesystem;

// Runs this thread's messages until `done` holds or `limit` passed.
template <class F>
bool pump_until(F done, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

// The notification area as the shell's icon calls reach it (wine's null graphics driver has
// none): a hidden top-level window of its class that takes every request.
class StandInTray {
 public:
  StandInTray() {
    if (FindWindowW(tray_class, nullptr) != nullptr) return;  // a real one is there
    WNDCLASSW wc{};
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      return m == WM_COPYDATA ? TRUE : DefWindowProcW(h, m, w, l);
    };
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = tray_class;
    RegisterClassW(&wc);
    window_ = CreateWindowExW(WS_EX_TOOLWINDOW, tray_class, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                              nullptr, wc.hInstance, nullptr);
  }
  ~StandInTray() {
    if (window_ != nullptr) DestroyWindow(window_);
  }
  bool ready() const { return FindWindowW(tray_class, nullptr) != nullptr; }

 private:
  static constexpr wchar_t tray_class[] = L"Shell_TrayWnd";
  HWND window_ = nullptr;
};

class Program {
 public:
  Program(const fs::path& exe, const std::wstring& args) {
    std::wstring line = L"\"" + exe.wstring() + L"\"" + (args.empty() ? L"" : L" " + args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    started_ = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              exe.parent_path().c_str(), &si, &pi_) != 0;
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (!started_) return;
    if (!ended()) {
      TerminateProcess(pi_.hProcess, 1);
      WaitForSingleObject(pi_.hProcess, 10000);
    }
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }
  bool started() const { return started_; }
  bool ended() const { return WaitForSingleObject(pi_.hProcess, 0) == WAIT_OBJECT_0; }
  std::optional<DWORD> exit_code() const {
    DWORD code = 0;
    if (!ended() || !GetExitCodeProcess(pi_.hProcess, &code)) return std::nullopt;
    return code;
  }
  // The program's main window, once it has one.
  HWND main_window() const {
    struct Search {
      DWORD pid;
      HWND found;
    } s{pi_.dwProcessId, nullptr};
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
          auto* s = reinterpret_cast<Search*>(p);
          DWORD pid = 0;
          GetWindowThreadProcessId(h, &pid);
          wchar_t cls[64] = {};
          GetClassNameW(h, cls, 64);
          if (pid != s->pid || std::wstring(cls) != L"QuorvelStudioWindow") return TRUE;
          s->found = h;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
  }

 private:
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
};

TEST(SecondStart, BringsTheRunningWindowForwardAndQuitEndsIt) {
  StandInTray tray;
  ASSERT_TRUE(tray.ready());
  testing::ScopedDataFolder data;  // the programs' data home (inherited)
  // The program with the stand-in for WebView2's loader beside it.
  const fs::path dir = data.root() / "program";
  fs::create_directories(dir);
  const fs::path exe = dir / "quorvel-studio.exe";
  fs::copy_file(testing::studio_executable(), exe);
  fs::copy_file(fs::path(WEBVIEW2_DOUBLE_DIR) / "WebView2Loader.dll", dir / "WebView2Loader.dll");

  Program first(exe, L"--minimized");
  ASSERT_TRUE(first.started());
  HWND window = nullptr;
  ASSERT_TRUE(pump_until([&] { return (window = first.main_window()) != nullptr || first.ended(); },
                         std::chrono::seconds(120)));
  ASSERT_NE(window, nullptr) << "the first start ended with " << first.exit_code().value_or(~0u);
  EXPECT_FALSE(IsWindowVisible(window)) << "started minimised: only the tray icon";

  {
    Program second(exe, L"");
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(pump_until([&] { return second.ended(); }, std::chrono::seconds(60)))
        << "the second start still runs; a window of its own: "
        << (second.main_window() != nullptr);
    EXPECT_EQ(second.exit_code(), 0u);
    EXPECT_EQ(second.main_window(), nullptr);
  }
  EXPECT_TRUE(
      pump_until([&] { return IsWindowVisible(window) != FALSE; }, std::chrono::seconds(30)))
      << "the running window was not brought forward";
  EXPECT_FALSE(first.ended());

  {
    Program third(exe, L"--quit");
    ASSERT_TRUE(third.started());
    ASSERT_TRUE(pump_until([&] { return third.ended(); }, std::chrono::seconds(60)));
    EXPECT_EQ(third.exit_code(), 0u);
  }
  // The first goes through its ordered shutdown and ends with 0.
  ASSERT_TRUE(pump_until([&] { return first.ended(); }, std::chrono::seconds(60)));
  EXPECT_EQ(first.exit_code(), 0u);
}

}  // namespace
}  // namespace quorvel::studio
#endif
