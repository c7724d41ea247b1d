#pragma once
// Showing a folder in the system's file browser. Windows: Explorer, started by its full path from
// the Windows folder with the folder as one quoted argument, not waited for (native/
// explorer_win32.cpp). Linux stand-in: "xdg-open" with the folder as its one argument, reaped in
// the background (native/explorer_posix.cpp). No shell is involved on either side.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "quorvel/base/command_line.hpp"

namespace quorvel::os {

// Starts the browser on `folder` without waiting; the failure is the system's error text.
std::expected<void, std::string> show_folder(const std::filesystem::path& folder);

// `text` as one argument of a Windows command line: base::quote_windows_argument.
inline std::string quoted_argument(std::string_view text) {
  return base::quote_windows_argument(text);
}

// The whole command line of Explorer on `folder`: the quoted program path, a space and the quoted
// folder.
std::string explorer_command_line(std::string_view explorer_path, std::string_view folder);

}  // namespace quorvel::os
