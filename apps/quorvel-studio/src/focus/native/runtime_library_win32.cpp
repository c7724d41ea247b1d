// Loading the ONNX runtime library: LoadLibraryExW (its own folder searched for what it needs)
// and GetProcAddress.
#include <windows.h>

#include <string>

#include "quorvel/base/path_text.hpp"
#include "runtime_library.hpp"

namespace quorvel::studio::focus {

std::filesystem::path onnx_runtime_file_name() {
  return L"onnxruntime.dll";
}

std::expected<void*, std::string> open_runtime_library(const std::filesystem::path& path) {
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    const DWORD code = GetLastError();
    return std::unexpected(base::path_to_utf8_lossy(path) + " could not be loaded (os error " +
                           std::to_string(code) + ")");
  }
  return reinterpret_cast<void*>(module);
}

void* runtime_library_symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace quorvel::studio::focus
