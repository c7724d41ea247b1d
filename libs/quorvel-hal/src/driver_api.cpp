// The driver API lookup.
#include "quorvel/hal/driver_api.hpp"

#include <vector>

#include "quorvel/base/text.hpp"
#include "quorvel/base/winpath.hpp"
#include "quorvel/os/registry.hpp"
#include "quorvel/os/windows_files.hpp"

namespace quorvel::hal {

namespace {

// The parts of a drive-letter absolute path ("C:" first), or nothing for any other form.
std::optional<std::vector<std::string_view>> absolute_parts(std::string_view path) {
  // At least three characters are needed, because "C:" alone and "C:name" depend on the drive's
  // current directory. Network paths and relative paths fail here as well.
  const bool drive = path.size() >= 3 &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && base::winpath::is_separator(path[2]);
  if (!drive) return std::nullopt;
  // The drive is the first part; scanning starts at 3, just past its separator. The parts are
  // views into `path` and must not outlive its text.
  std::vector<std::string_view> parts{path.substr(0, 2)};
  std::size_t start = 3;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !base::winpath::is_separator(path[end])) ++end;
    const std::string_view part = path.substr(start, end - start);
    // Dot parts are refused instead of resolved, so that comparing parts one by one is enough to
    // tell whether a path lies below a root. A colon after the drive is refused too.
    if (part == "." || part == ".." || part.find(':') != std::string_view::npos) {
      return std::nullopt;
    }
    // Doubled and trailing separators leave empty parts, which are dropped: "C:\a\\b" gives "C:",
    // "a" and "b".
    if (!part.empty()) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

bool driver_path_allowed(std::string_view path, std::string_view program_files) {
  const auto parts = absolute_parts(path);
  const auto root = absolute_parts(program_files);
  // The path needs more parts than the root, so the root itself is refused.
  if (!parts || !root || parts->size() <= root->size()) return false;
  for (std::size_t i = 0; i < root->size(); ++i) {
    // Whole parts are compared, not text prefixes: with the root "C:\Program Files", a path under
    // "C:\Program Files (x86)" differs in its second part.
    if (!base::winpath::equal_ignore_case((*parts)[i], (*root)[i])) return false;
  }
  return true;
}

// The lookups run when the members are called, not when the environment is built.
DriverLookupEnv system_driver_lookup_env() {
  return {
      []() -> std::optional<std::u16string> {
        auto key = os::open_local_machine(driver_api_registry_key);
        if (!key) return std::nullopt;
        return os::read_string_value(*key, u"");
      },
      [](std::string_view path) { return os::is_regular_file(path); },
      [] { return os::program_files_dir(); },
  };
}

// Tries the registry's path first. It must convert to UTF-8, lie below the program files directory
// and be a regular file; if one of these fails, the lookup goes on to the default path instead of
// giving up.
std::optional<std::string> locate_driver_api(const DriverLookupEnv& env) {
  if (auto text = env.registry_text()) {
    auto path = base::utf16_to_utf8(*text);
    const auto program_files = env.program_files();
    if (path && program_files && driver_path_allowed(*path, *program_files) &&
        env.is_regular_file(*path)) {
      return std::move(*path);
    }
  }
  if (env.is_regular_file(default_driver_api_path)) return std::string(default_driver_api_path);
  return std::nullopt;
}

std::optional<std::string> locate_driver_api() {
  return locate_driver_api(system_driver_lookup_env());
}

}  // namespace quorvel::hal
