// Installers start through CreateProcessW: the program by its full path, the command line built
// here from our own fixed arguments. A program that asks for elevation (Windows answers
// ERROR_ELEVATION_REQUIRED) is started the way Windows asks for it: ShellExecuteExW with "runas".
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <fmt/format.h>

#include "quorvel/base/files.hpp"
#include "quorvel/studio/platform/installer_start.hpp"
#include "quorvel/studio/platform/launcher.hpp"
#include "quorvel/studio/shell/shell.hpp"
#include "quorvel/studio/shell/updater.hpp"

namespace quorvel::studio::shell {
namespace {

// A switch goes as it is (msiexec reads its own command line); anything else in quotes.
std::wstring command_word(std::wstring_view word) {
  const bool plain = !word.empty() && word.front() == L'/' &&
                     word.find_first_of(L" \t\"") == std::wstring_view::npos;
  return plain ? std::wstring(word) : platform::quote_windows_argument(word);
}

// ERROR_ELEVATION_REQUIRED: the program's manifest asks for an administrator (the MinGW headers
// do not name it).
constexpr std::uint32_t error_elevation_required = 740;

// The text for a failed ShellExecuteExW: its own result code where it gives one, else the
// system's message for the error.
std::string shell_execute_text(INT_PTR result, DWORD error) {
  switch (result) {
    case SE_ERR_NOASSOC:
    case SE_ERR_ASSOCINCOMPLETE:
      return "no application is associated with the installer";
    case SE_ERR_DDEBUSY:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDETIMEOUT:
      return "the DDE transaction failed";
    case SE_ERR_DLLNOTFOUND:
      return "the specified DLL was not found";
    case SE_ERR_OOM:
      return "the system is out of memory or resources";
    case SE_ERR_SHARE:
      return "a sharing violation occurred";
    default:
      break;
  }
  if (error != ERROR_SUCCESS) return base::OsError::from_windows(error).text();
  if (result == 0) return "the system is out of memory or resources";
  return fmt::format("ShellExecuteW failed with code {}", static_cast<long long>(result));
}

std::expected<void, std::string> start_elevated(const std::wstring& program,
                                                const std::wstring& arguments) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = program.c_str();
  info.lpParameters = arguments.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&info)) {
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
    return {};
  }
  const DWORD error = GetLastError();
  return std::unexpected(shell_execute_text(reinterpret_cast<INT_PTR>(info.hInstApp), error));
}

class Win32InstallerLauncher final : public InstallerLauncher {
 public:
  std::expected<void, std::string> start(const InstallerCommand& command) override {
    const std::wstring program = platform::installer_path_text(command.program.native());
    std::wstring arguments;
    for (const auto& a : command.arguments) {
      if (!arguments.empty()) arguments += L" ";
      arguments += command_word(platform::installer_path_text(a.native()));
    }
    std::wstring line = command_word(program);
    if (!arguments.empty()) line += L" " + arguments;
    auto started = platform::create_detached(program, std::move(line));
    if (started) return {};
    if (started.error() == error_elevation_required) return start_elevated(program, arguments);
    return std::unexpected(base::OsError::from_windows(started.error()).text());
  }
};

}  // namespace

std::unique_ptr<InstallerLauncher> make_system_installer_launcher() {
  return std::make_unique<Win32InstallerLauncher>();
}

std::filesystem::path system_msiexec_path() {
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32\\msiexec.exe";
  return std::wstring(folder, n) + L"\\msiexec.exe";
}

void restart_application() {
  if (auto self = base::os::executable_path())
    (void)platform::start_detached(self->native(),
                                   platform::quote_windows_argument(self->native()));
  exit_process_now(0);
}

}  // namespace quorvel::studio::shell
