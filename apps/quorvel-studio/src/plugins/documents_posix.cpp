// The documents folder on Linux: "XDG_DOCUMENTS_DIR" when it is absolute, else "Documents" in
// the user's home folder.
#include "quorvel/base/files.hpp"
#include "quorvel/studio/plugins/eq_preset.hpp"

namespace quorvel::studio {

std::optional<std::filesystem::path> documents_folder() {
  if (auto dir = base::os::environment_path("XDG_DOCUMENTS_DIR"); dir && dir->is_absolute())
    return *dir;
  if (auto home = base::os::home_folder()) return *home / "Documents";
  return std::nullopt;
}

}  // namespace quorvel::studio
