/*
 * Maps relative resource names to paths below a folder, by default the one holding the executable,
 * and refuses names that could lead out of it.
 */
#include "quorvel/studio/platform/launcher.hpp"

#include "quorvel/base/files.hpp"
#include "quorvel/base/path_text.hpp"

namespace quorvel::studio::platform {

ResourceResolver folder_resource_resolver(std::filesystem::path folder) {
  return [folder = std::move(folder)](
             std::string_view relative) -> std::expected<std::filesystem::path, std::string> {
    const std::filesystem::path rel = base::utf8_to_path_lossy(relative);
    // On Windows a path such as C:x or \x counts as relative yet replaces part of the folder when
    // joined, so roots are checked separately.
    bool inside =
        !relative.empty() && rel.is_relative() && !rel.has_root_name() && !rel.has_root_directory();
    for (const auto& part : rel) {
      // Refuses even a/../b, which would stay inside.
      if (part == "..") inside = false;
    }
    if (!inside)
      return std::unexpected("resource path " + std::string(relative) +
                             " is not inside the resource folder");
    return folder / rel;
  };
}

ResourceResolver default_resource_resolver() {
  return [](std::string_view relative) -> std::expected<std::filesystem::path, std::string> {
    // Looked up on each call, so an unknown location is reported to whoever asks for a resource.
    const auto exe = base::os::executable_path();
    if (!exe) return std::unexpected(std::string("the application's resource folder is unknown"));
    return folder_resource_resolver(exe->parent_path())(relative);
  };
}

}  // namespace quorvel::studio::platform
