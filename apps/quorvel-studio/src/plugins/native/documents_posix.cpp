// The documents folder on Linux: "XDG_DOCUMENTS_DIR" when it is absolute, else "Documents" in
// the user's home folder; none when the folder named there can be changed by other users.
#include "quorvel/base/files.hpp"
#include "quorvel/studio/plugins/eq_preset.hpp"

namespace quorvel::studio {

std::optional<std::filesystem::path> documents_folder() {
  // A shared folder named there is not written to: another user could change it under us.
  if (auto dir = base::os::environment_path("XDG_DOCUMENTS_DIR"); dir && dir->is_absolute()) {
    if (base::os::unsafe_own_folder(*dir) || base::os::unsafe_parent_folders(*dir))
      return std::nullopt;
    return *dir;
  }
  if (auto home = base::os::home_folder()) return *home / "Documents";
  return std::nullopt;
}

}  // namespace quorvel::studio
