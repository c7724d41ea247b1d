// Paths as UTF-8 text on POSIX systems: the bytes are the path, UTF-8 by convention.
#include "quorvel/base/path_text.hpp"

namespace quorvel::base {

std::expected<std::string, TextError> path_to_utf8(const std::filesystem::path& path) {
  // The check covers the whole path, so one ill-formed sequence fails the call and no partial text
  // is returned.
  if (!is_valid_utf8(path.native())) return std::unexpected(TextError::InvalidUtf8);
  return path.native();
}

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

std::string path_to_utf8_escaped(const std::filesystem::path& path) {
  return utf8_escaped(path.native());
}

std::expected<std::filesystem::path, TextError> utf8_to_path(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(TextError::InvalidUtf8);
  return std::filesystem::path(std::string(text));
}

std::filesystem::path utf8_to_path_lossy(std::string_view text) {
  // The bytes go in unchecked and unchanged, so ill-formed text gives a path with the same bytes.
  return std::filesystem::path(std::string(text));
}

std::wstring path_to_wide(const std::filesystem::path& path) {
  const std::u32string characters = decode_utf8_lossy(path.native());
  // Each code point becomes one wchar_t, which relies on the 32-bit wchar_t of Linux.
  return std::wstring(characters.begin(), characters.end());
}

}  // namespace quorvel::base
