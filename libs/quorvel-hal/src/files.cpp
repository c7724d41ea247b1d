#include "quorvel/hal/files.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace quorvel::hal {

namespace {

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

MuteBindings read_mute_bindings_file(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return default_mute_bindings();
  return mute_bindings_from_file_text(*bytes);
}

std::expected<void, base::WriteError> write_mute_bindings_file(const std::filesystem::path& path,
                                                               const MuteBindings& bindings) {
  return base::write_json_atomic(path, bindings);
}

std::optional<SavedState> read_saved_state_file(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return std::nullopt;
  auto saved = saved_state_from_text(*bytes);
  if (!saved) return std::nullopt;
  return std::move(*saved);
}

std::expected<void, base::WriteError> write_saved_state_file(const std::filesystem::path& path,
                                                             const SavedState& saved) {
  return base::write_json_atomic(path, saved);
}

}  // namespace quorvel::hal
