#pragma once
// The platform's shared-library loader, for the ONNX runtime.
#include <expected>
#include <filesystem>
#include <string>

namespace quorvel::studio::focus {

// The library stays loaded for the rest of the process (the runtime keeps global state).
std::expected<void*, std::string> open_runtime_library(const std::filesystem::path& path);
void* runtime_library_symbol(void* library, const char* name);

}  // namespace quorvel::studio::focus
