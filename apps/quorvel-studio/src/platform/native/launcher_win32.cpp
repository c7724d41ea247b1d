/*
 * Starts Explorer or Notepad with one argument and does not wait for it. A launcher's start finds
 * the program's full path, quotes it and the argument into one command line, and goes through
 * start_detached to create_detached, which makes the process. create_detached returns the raw
 * Windows code and start_detached turns it into text, so a caller can take whichever form it
 * needs.
 */
#include "quorvel/studio/platform/launcher.hpp"

#include <windows.h>

#include "quorvel/base/files.hpp"

namespace quorvel::studio::platform {
namespace {

std::string last_error_text() {
  return base::OsError::from_windows(GetLastError()).text();
}

// The program's full path: explorer.exe in the Windows folder, notepad.exe in the system folder.
std::expected<std::wstring, std::string> program_path(SystemProgram program) {
  wchar_t folder[MAX_PATH];
  const UINT n = program == SystemProgram::Explorer ? GetWindowsDirectoryW(folder, MAX_PATH)
                                                    : GetSystemDirectoryW(folder, MAX_PATH);
  // A result of MAX_PATH or more is the size the buffer should have had, not a length written to
  // it.
  if (n == 0 || n >= MAX_PATH) return std::unexpected(last_error_text());
  std::wstring path(folder, n);
  path += program == SystemProgram::Explorer ? L"\\explorer.exe" : L"\\notepad.exe";
  return path;
}

class Win32Launcher final : public Launcher {
 public:
  std::expected<void, std::string> start(SystemProgram program,
                                         const std::filesystem::path& argument) override {
    auto exe = program_path(program);
    if (!exe) return std::unexpected(exe.error());
    // The quoted program path comes first because a program takes the first item of its command
    // line as its own name; the real argument is the second.
    return start_detached(
        *exe, quote_windows_argument(*exe) + L" " + quote_windows_argument(argument.native()));
  }
};

}  // namespace

// The command line is taken by value because CreateProcessW may write into the buffer it is given.
std::expected<void, std::uint32_t> create_detached(const std::wstring& program,
                                                   std::wstring command_line) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi))
    return std::unexpected(static_cast<std::uint32_t>(GetLastError()));
  // The program lives on by itself; its end is never observed.
  CloseHandle(pi.hThread);
  // Closing the handles does not end the program; keeping them would leak two with every start.
  CloseHandle(pi.hProcess);
  return {};
}

std::expected<void, std::string> start_detached(const std::wstring& program,
                                                std::wstring command_line) {
  auto started = create_detached(program, std::move(command_line));
  if (!started) return std::unexpected(base::OsError::from_windows(started.error()).text());
  return {};
}

std::unique_ptr<Launcher> make_system_launcher() {
  return std::make_unique<Win32Launcher>();
}

}  // namespace quorvel::studio::platform
