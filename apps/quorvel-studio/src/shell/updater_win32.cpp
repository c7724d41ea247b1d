// Installers start through CreateProcessW: the program by its full path, the command line built
// here from our own fixed arguments.
#include <windows.h>

#include "quorvel/base/files.hpp"
#include "quorvel/studio/commands/driver_installer.hpp"
#include "quorvel/studio/commands/launcher.hpp"
#include "quorvel/studio/shell/shell.hpp"
#include "quorvel/studio/shell/updater.hpp"

namespace quorvel::studio::shell {
namespace {

// A switch goes as it is (msiexec reads its own command line); anything else in quotes.
std::wstring command_word(std::wstring_view word) {
  const bool plain = !word.empty() && word.front() == L'/' &&
                     word.find_first_of(L" \t\"") == std::wstring_view::npos;
  return plain ? std::wstring(word) : commands::quote_windows_argument(word);
}

class Win32InstallerLauncher final : public InstallerLauncher {
 public:
  std::expected<void, std::string> start(const InstallerCommand& command) override {
    const std::wstring program = commands::installer_path_text(command.program.native());
    std::wstring line = command_word(program);
    for (const auto& a : command.arguments)
      line += L" " + command_word(commands::installer_path_text(a.native()));
    return commands::start_detached(program, std::move(line));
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
  std::wstring self(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  if (n > 0 && n < self.size()) {
    self.resize(n);
    (void)commands::start_detached(self, commands::quote_windows_argument(self));
  }
  exit_process_now(0);
}

}  // namespace quorvel::studio::shell
