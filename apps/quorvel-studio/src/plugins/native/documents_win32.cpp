// The documents folder on Windows: the known folder Documents.
#include <windows.h>
// after windows.h
#include <shlobj.h>
// after shlobj.h (it does not include it itself)
#include <knownfolders.h>

#include "quorvel/studio/plugins/eq_preset.hpp"

namespace quorvel::studio {

std::optional<std::filesystem::path> documents_folder() {
  PWSTR folder = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &folder);
  std::optional<std::filesystem::path> result;
  if (SUCCEEDED(hr) && folder != nullptr && folder[0] != L'\0')
    result = std::filesystem::path(folder);
  CoTaskMemFree(folder);
  return result;
}

}  // namespace quorvel::studio
