#include <dlfcn.h>

#include "lib/native/library.hpp"

namespace quorvel::rack::native {

namespace {

std::expected<void*, std::string> open_library(const std::filesystem::path& binary) {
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
  dlclose(library);
}

}  // namespace

const LibraryFunctions platform_library = {&open_library, &find_symbol, &close_library};

}  // namespace quorvel::rack::native
