#pragma once
// A file system path as UTF-8 text and back. In memory a path has the platform's own form: bytes
// on POSIX systems (UTF-8 by convention), UTF-16 on Windows.
//
// The strict forms fail on a path that is not valid Unicode (ill-formed UTF-8 bytes, an unpaired
// surrogate); the lossy ones replace each ill-formed part with U+FFFD, as the text functions do.
// On POSIX systems the bytes are the path, so text becomes a path unchanged.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "quorvel/base/text.hpp"

namespace quorvel::base {

std::expected<std::string, TextError> path_to_utf8(const std::filesystem::path& path);
std::string path_to_utf8_lossy(const std::filesystem::path& path);
// The path as UTF-8 text that no other path has: its text when it is valid Unicode; otherwise each
// ill-formed part is U+0000 followed by the hexadecimal digits of its code units (a byte each on
// POSIX systems, a 16-bit unit each on Windows, utf8_escaped). No file name holds U+0000, so such
// a text is never that of a well-formed path. Separators and every well-formed name are as in the
// text, so the Windows path rules (winpath) read it as they read the path.
std::string path_to_utf8_escaped(const std::filesystem::path& path);

std::expected<std::filesystem::path, TextError> utf8_to_path(std::string_view text);
std::filesystem::path utf8_to_path_lossy(std::string_view text);

// The path as wide text, the form the Windows API takes: on Windows the path itself; elsewhere
// (where wide text only stands in for it, to build a Windows command line) one wide character for
// each character of its lossy UTF-8 text.
std::wstring path_to_wide(const std::filesystem::path& path);

}  // namespace quorvel::base
