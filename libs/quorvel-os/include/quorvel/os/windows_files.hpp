#pragma once
// What some lookups ask of the Windows file system about Windows-form paths: whether a path names
// an existing regular file, and where the Program Files known folder is. Windows: the Win32 calls
// (windows_files_win32.cpp). Linux: a simulated set of files and folders (windows_files_sim.cpp),
// driven through the functions in `sim` below.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::os {

// True when the file system reports `path`, links followed, as present and not a directory.
// Every error (bad text, access denied, a dangling link) reads as false.
bool is_regular_file(std::string_view path);

// The Program Files known folder (FOLDERID_ProgramFiles), or nothing when it cannot be read.
std::optional<std::string> program_files_dir();

#ifndef _WIN32
namespace sim {
// The simulated file system: paths compare as Windows paths do (case and separators ignored).
enum class Entry { Missing, File, Folder };
void set_entry(std::string_view path, Entry entry);
void clear_entries();
}  // namespace sim
#endif

}  // namespace quorvel::os
