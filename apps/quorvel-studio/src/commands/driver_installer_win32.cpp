/*
 * Starts msiexec elevated through the shell, blocks the calling thread until it ends and returns
 * its exit code. A failed start becomes error text with the system's message, while a process
 * whose exit code cannot be obtained gives an empty optional.
 */
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include "quorvel/base/text.hpp"
#include "quorvel/studio/commands/driver_installer.hpp"

namespace quorvel::studio::commands {
namespace {

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to its own allocation in buffer, hence the
  // cast and the LocalFree below.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n != 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  // System messages usually end in a line break, which would split the sentence they are put into.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  return base::wide_to_utf8_lossy(text);
}

class Win32DriverInstaller final : public DriverInstaller {
 public:
  std::expected<std::optional<std::uint32_t>, std::string> run(
      const std::wstring& parameters) override {
    // msiexec.exe by its full path in the system folder, never through the search path.
    wchar_t folder[MAX_PATH];
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    // When the buffer is too small the return value is the size needed, so folder is usable only
    // if n is below MAX_PATH.
    if (n == 0 || n >= MAX_PATH) {
      const DWORD e = GetLastError();
      return std::unexpected(start_failure_text(system_message(e), e));
    }
    const std::wstring msiexec = std::wstring(folder, n) + L"\\msiexec.exe";
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // Asks for the process handle, which the wait needs and which must be closed here.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.hwnd = nullptr;
    // The runas verb brings up the administrator prompt; declining it makes ShellExecuteExW fail.
    info.lpVerb = L"runas";
    info.lpFile = msiexec.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info)) {
      const DWORD e = GetLastError();
      return std::unexpected(start_failure_text(system_message(e), e));
    }
    // The shell can report success without giving a process handle, and then there is nothing to
    // wait on.
    if (info.hProcess == nullptr) return std::optional<std::uint32_t>{};
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    const bool read = GetExitCodeProcess(info.hProcess, &code) != 0;
    CloseHandle(info.hProcess);
    if (!read) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>{code};
  }
};

}  // namespace

std::unique_ptr<DriverInstaller> make_system_driver_installer() {
  return std::make_unique<Win32DriverInstaller>();
}

}  // namespace quorvel::studio::commands
