// Symbolic links, junctions and every other reparse point are links here: the standard library
// of this build does not tell them from what they lead to.
#include <windows.h>

#include "../backup_files.hpp"

namespace quorvel::studio::backup::files {

bool is_link(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace quorvel::studio::backup::files
