#pragma once
// Platform seam for plug-in libraries: load, look up a symbol, free. One table per platform
// (library_posix.cpp: dlopen; library_win32.cpp: LoadLibraryExW).
#include <expected>
#include <filesystem>
#include <string>

namespace quorvel::rack::native {

struct LibraryFunctions {
  // The loaded library's handle, or the system's error text.
  std::expected<void*, std::string> (*open)(const std::filesystem::path& binary);
  void* (*symbol)(void* library, const char* name);
  void (*close)(void* library);  // failures are ignored
};

extern const LibraryFunctions platform_library;

}  // namespace quorvel::rack::native
