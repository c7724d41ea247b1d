/*
 * Wraps the base library's file creation so that a false result, which is not an error there,
 * reaches the caller as an EEXIST error.
 */
#include "backup_files.hpp"

#include <cerrno>

#include "quorvel/base/files.hpp"

namespace quorvel::studio::backup::files {

std::expected<void, OsError> write_new_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
  auto written = base::os::write_new_file(path, bytes, true);
  if (!written) return std::unexpected(std::move(written.error()));
  if (!*written) return std::unexpected(OsError::from_errno(EEXIST));
  return {};
}

}  // namespace quorvel::studio::backup::files
