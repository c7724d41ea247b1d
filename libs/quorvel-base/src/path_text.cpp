/*
 * Converts between filesystem paths and UTF-8 text, with _WIN32 choosing the branch at compile
 * time. On Windows the native string is UTF-16 and is re-encoded; elsewhere its bytes are the text
 * and are checked or copied. The strict functions return a TextError, while the lossy ones give a
 * result for ill-formed input too.
 */
#include "quorvel/base/path_text.hpp"

namespace quorvel::base {

std::expected<std::string, TextError> path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  return wide_to_utf8(path.native());
#else
  if (!is_valid_utf8(path.native())) return std::unexpected(TextError::InvalidUtf8);
  return path.native();
#endif
}

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
#ifdef _WIN32
  return wide_to_utf8_lossy(path.native());
#else
  return utf8_lossy(path.native());
#endif
}

std::expected<std::filesystem::path, TextError> utf8_to_path(std::string_view text) {
#ifdef _WIN32
  auto wide = utf8_to_wide(text);
  if (!wide) return std::unexpected(wide.error());
  return std::filesystem::path(std::move(*wide));
#else
  if (!is_valid_utf8(text)) return std::unexpected(TextError::InvalidUtf8);
  return std::filesystem::path(std::string(text));
#endif
}

std::filesystem::path utf8_to_path_lossy(std::string_view text) {
#ifdef _WIN32
  return std::filesystem::path(utf8_to_wide_lossy(text));
#else
  // No U+FFFD is put in here, unlike on Windows: the bytes are kept as given.
  return std::filesystem::path(std::string(text));
#endif
}

}  // namespace quorvel::base
