#pragma once
// The few file-system calls of the backup module that the standard library does not make safely:
// private folders, files created only where no entry (and no link) of that name exists, copies
// that keep the source's last-write time, and removal of an entry without following a link.
// Windows: native/backup_files_win32.cpp; elsewhere native/backup_files_posix.cpp.
#include <expected>
#include <filesystem>
#include <string_view>

#include "quorvel/studio/core/os_error.hpp"

namespace quorvel::studio::backup::files {

// Creates one folder only for this user (mode 0700); its parent must exist and the name must be
// free.
std::expected<void, OsError> make_private_folder(const std::filesystem::path& path);

// Creates `path` and its missing ancestors as private folders; an existing folder is no error.
std::expected<void, OsError> create_private_folders(const std::filesystem::path& path);

// Creates `path` where nothing of that name exists (never through a link), writes all of
// `bytes`, flushes them to the disk and closes the file.
std::expected<void, OsError> write_new_file(const std::filesystem::path& path,
                                            std::string_view bytes);

// Copies the file `from` (a link there is followed) into a new file `to`, created as
// `write_new_file` does, and gives it the source's last-write time.
std::expected<void, OsError> copy_new_file(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

// Renames `from` over `to` (a file or an empty name).
std::expected<void, OsError> rename_entry(const std::filesystem::path& from,
                                          const std::filesystem::path& to);

}  // namespace quorvel::studio::backup::files
