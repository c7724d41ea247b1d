#include "quorvel/studio/platform/launcher.hpp"

#include "quorvel/base/files.hpp"
#include "quorvel/base/path_text.hpp"

namespace quorvel::studio::platform {

std::wstring quote_windows_argument(std::wstring_view argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there each one is doubled and the quote escaped.
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows: the trailing backslashes are doubled so that it stays a quote.
  out.append(2 * backslashes, L'\\');
  out.push_back(L'"');
  return out;
}

ResourceResolver folder_resource_resolver(std::filesystem::path folder) {
  return [folder = std::move(folder)](
             std::string_view relative) -> std::expected<std::filesystem::path, std::string> {
    const std::filesystem::path rel = base::utf8_to_path_lossy(relative);
    bool inside =
        !relative.empty() && rel.is_relative() && !rel.has_root_name() && !rel.has_root_directory();
    for (const auto& part : rel) {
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
    const auto exe = base::os::executable_path();
    if (!exe) return std::unexpected(std::string("the application's resource folder is unknown"));
    return folder_resource_resolver(exe->parent_path())(relative);
  };
}

}  // namespace quorvel::studio::platform
