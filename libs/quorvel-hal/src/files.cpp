/*
 * Reads and writes the mute bindings and the saved device state as JSON files. Both readers go
 * through read_bytes and then parse the text. They differ in what a failed read gives: the
 * bindings fall back to their defaults, while the saved state comes back empty. Both writers hand
 * the value to write_json_atomic and return its error to the caller.
 */
#include "quorvel/hal/files.hpp"

#include <string>

#include "quorvel/base/files.hpp"

namespace quorvel::hal {

namespace {

// The whole file, or nothing when it is no regular file (never waited on) or cannot be read.
std::optional<std::string> read_bytes(const std::filesystem::path& path) {
  // The size argument is 1 << 20 = 1048576 bytes.
  auto read = base::os::read_regular_file(path, std::size_t{1} << 20);
  // The result has two layers, and either one being empty ends in nullopt, so callers cannot tell
  // the reasons apart.
  if (!read || !*read) return std::nullopt;
  return std::move(**read);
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
  // The parse error is dropped here: text that does not parse gives the same empty result as a
  // file that was not read.
  if (!saved) return std::nullopt;
  return std::move(*saved);
}

std::expected<void, base::WriteError> write_saved_state_file(const std::filesystem::path& path,
                                                             const SavedState& saved) {
  return base::write_json_atomic(path, saved);
}

}  // namespace quorvel::hal
