/*
 * Tells whether a path is itself a symbolic link, without following it; a path that cannot be
 * examined counts as no link.
 */
#include "../backup_files.hpp"

namespace quorvel::studio::backup::files {

bool is_link(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

}  // namespace quorvel::studio::backup::files
