#include <dlfcn.h>

#include <mutex>

#include "lib/native/library.hpp"
#include "quorvel/base/files.hpp"
#include "quorvel/base/path_text.hpp"

namespace quorvel::rack::native {

namespace {

// Plug-in libraries are opened and closed one at a time, process-wide: their constructors and
// destructors run inside, and some touch process-wide state (the C locale) without a lock of
// their own. Recursive, since a library may open another while it is being opened or closed.
std::recursive_mutex& loader_mutex() {
  static std::recursive_mutex m;
  return m;
}

std::expected<void*, std::string> open_library(const std::filesystem::path& binary) {
  // A pipe or a device in the plug-in's place would hold the loader (and every other load behind
  // its lock) for ever: only a regular file is handed to it.
  // (Any other failure to open is left to the loader's own message.)
  if (auto file = base::os::open_regular_file(binary);
      !file && base::os::is_not_regular_file(file.error()))
    return std::unexpected(base::path_to_utf8_lossy(binary) + ": " + file.error().text());
  std::lock_guard lock(loader_mutex());
  dlerror();
  void* handle = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* text = dlerror();
    return std::unexpected(std::string(text ? text : "unknown error"));
  }
  return handle;
}

void* find_symbol(void* library, const char* name) {
  return dlsym(library, name);
}

void close_library(void* library) {
  std::lock_guard lock(loader_mutex());
  dlclose(library);
}

}  // namespace

const LibraryFunctions platform_library = {&open_library, &find_symbol, &close_library};

}  // namespace quorvel::rack::native
