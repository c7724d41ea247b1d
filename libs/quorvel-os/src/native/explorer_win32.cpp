// Explorer, started by its full path from the Windows folder (never searched for), with the folder
// as one quoted argument; the process and thread handles are closed at once.
#include <windows.h>

#include <vector>

#include "quorvel/base/files.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/os/explorer.hpp"

namespace quorvel::os {

std::expected<void, std::string> show_folder(const std::filesystem::path& folder) {
  wchar_t windows_dir[MAX_PATH + 1] = {};
  const UINT n = GetWindowsDirectoryW(windows_dir, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH)
    return std::unexpected(base::OsError::from_windows(GetLastError()).message);
  const std::filesystem::path explorer = std::filesystem::path(windows_dir) / L"explorer.exe";
  const std::string line =
      explorer_command_line(base::path_to_utf8_lossy(explorer), base::path_to_utf8_lossy(folder));
  std::wstring wide = base::utf8_to_wide_lossy(line);
  std::vector<wchar_t> mutable_line(wide.begin(), wide.end());
  mutable_line.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(explorer.c_str(), mutable_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return std::unexpected(base::OsError::from_windows(GetLastError()).message);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

}  // namespace quorvel::os
