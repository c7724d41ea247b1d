#pragma once
// The backup module's file-system calls beyond the base library's: a new file, flushed to the
// disk, where a taken name is an error like any other; and whether a name is a link.
#include <expected>
#include <filesystem>
#include <string_view>

#include "quorvel/studio/core/os_error.hpp"

namespace quorvel::studio::backup::files {

// Creates `path` where nothing of that name exists (never through a link), writes all of
// `bytes`, flushes them to the disk and closes the file.
std::expected<void, OsError> write_new_file(const std::filesystem::path& path,
                                            std::string_view bytes);

// Whether `path` itself is a link (a symbolic link; on Windows any reparse point, junctions
// included), not looking at what it leads to.
bool is_link(const std::filesystem::path& path);

}  // namespace quorvel::studio::backup::files
