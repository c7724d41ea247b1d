// Windows file checks and known folders.
#include <windows.h>
// after windows.h
#include <shlobj.h>
// after shlobj.h (it does not include it itself)
#include <knownfolders.h>

#include "quorvel/base/text.hpp"
#include "quorvel/os/windows_files.hpp"

namespace quorvel::os {

bool is_regular_file(std::string_view path) {
  auto wide = base::utf8_to_wide(path);
  if (!wide) return false;
  // Opening the path (not its attributes) follows links to their target.
  HANDLE file =
      CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  return ok && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::string> program_files_dir() {
  PWSTR folder = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &folder);
  std::optional<std::string> result;
  if (SUCCEEDED(hr) && folder != nullptr) {
    auto text = base::wide_to_utf8(folder);
    if (text) result = std::move(*text);
  }
  CoTaskMemFree(folder);
  return result;
}

}  // namespace quorvel::os
