// Loading the ONNX runtime library: dlopen and dlsym.
#include <dlfcn.h>

#include "quorvel/base/path_text.hpp"
#include "runtime_library.hpp"

namespace quorvel::studio::focus {

std::filesystem::path onnx_runtime_file_name() {
  return "libonnxruntime.so";
}

std::expected<void*, std::string> open_runtime_library(const std::filesystem::path& path) {
  // Resolving every symbol now makes an unmet dependency fail here, with a message, instead of at
  // a later call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read once into a variable, because dlerror clears the message it returns.
    const char* why = dlerror();
    return std::unexpected(why != nullptr ? std::string(why) : base::path_to_utf8_lossy(path));
  }
  return handle;
}

void* runtime_library_symbol(void* library, const char* name) {
  return dlsym(library, name);
}

}  // namespace quorvel::studio::focus
