// Paths as UTF-8 text on Windows, where a path is UTF-16.
#include "quorvel/base/path_text.hpp"

#include <utility>

namespace quorvel::base {

std::expected<std::string, TextError> path_to_utf8(const std::filesystem::path& path) {
  // An unpaired surrogate in the path makes this fail with InvalidUtf16.
  return wide_to_utf8(path.native());
}

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  return wide_to_utf8_lossy(path.native());
}

std::string path_to_utf8_escaped(const std::filesystem::path& path) {
  // Each unpaired surrogate becomes a zero byte and four hexadecimal digits, so names that differ
  // only there stay distinct, unlike with U+FFFD.
  return wide_to_utf8_escaped(path.native());
}

std::expected<std::filesystem::path, TextError> utf8_to_path(std::string_view text) {
  auto wide = utf8_to_wide(text);
  if (!wide) return std::unexpected(wide.error());
  return std::filesystem::path(std::move(*wide));
}

std::filesystem::path utf8_to_path_lossy(std::string_view text) {
  // Ill-formed input is replaced by U+FFFD before the path is built, so the path can differ from
  // the text given.
  return std::filesystem::path(utf8_to_wide_lossy(text));
}

std::wstring path_to_wide(const std::filesystem::path& path) {
  return path.native();
}

}  // namespace quorvel::base
