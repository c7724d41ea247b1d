#include "quorvel/studio/core/data_folder.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel/base/fatal.hpp"
#include "quorvel/base/path_text.hpp"

#include "core/native/core_platform.hpp"
#include "quorvel/studio/core/os_error.hpp"
#include "quorvel/studio/core/settings.hpp"
#include "quorvel/studio/core/stored_file.hpp"

namespace quorvel::studio {

namespace {

// An absolute path from the environment; an empty or relative value would put every file under
// the working directory, which changes with how the program was started: it counts as unset.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  auto env = core_native::environment_path(name);
  if (env && !env->empty() && env->is_absolute()) return env;
  return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, std::string> find_data_home(base::PathRules rules) {
  if (auto named = absolute_env(data_home_variable)) return std::move(*named);
  // The temporary folder of a Windows user is the user's own.
  if (rules == base::PathRules::Windows) return core_native::temp_folder();
  // Elsewhere never the shared temporary folder, where another user could have made the folder
  // first.
  if (auto home = core_native::home_folder()) return *home / ".local" / "share";
  return std::unexpected(fmt::format(
      "VESKO DUO cannot find the user's home folder: HOME is not an absolute path and the system "
      "has no record of user {} (set HOME or {})",
      core_native::user_id(), data_home_variable));
}

std::expected<std::filesystem::path, std::string> find_data_home() {
  return find_data_home(base::native_path_rules);
}

std::filesystem::path data_home() {
  auto home = find_data_home();
  if (!home) base::fatal(home.error());
  return std::move(*home);
}

std::filesystem::path app_data_dir(const brand::Product& product) {
  const std::filesystem::path home = data_home();
  // The blankness test ignores white space; the name is joined as written.
  const std::string& name =
      brand::is_blank(product.data_dir) ? product.short_name : product.data_dir;
  return home / base::utf8_to_path_lossy(name);
}

std::filesystem::path app_data_dir() {
  return app_data_dir(brand::brand().product);
}

std::filesystem::path settings_json_path() {
  return app_data_dir() / "studio" / "settings.json";
}
std::filesystem::path rack_json_path() {
  return app_data_dir() / "studio" / "rack.json";
}
std::filesystem::path scan_cache_path() {
  return app_data_dir() / "studio" / "scan-cache.json";
}

std::filesystem::path default_plugin_folder(bool vst2) {
  const char* leaf = vst2 ? "VST2" : "VST3";
  if (auto exe = core_native::executable_path(); exe && exe->has_parent_path()) {
    return exe->parent_path() / leaf;
  }
  return app_data_dir() / leaf;
}

std::filesystem::path filters_folder() {
  const Settings s = load_settings();
  if (s.filters_dir && !s.filters_dir->empty()) return *s.filters_dir;
  return default_plugin_folder(false);
}

std::filesystem::path vst2_folder() {
  const Settings s = load_settings();
  if (s.vst2_dir && !s.vst2_dir->empty()) return *s.vst2_dir;
  return default_plugin_folder(true);
}

namespace {

// The entries of one of the program's own folders. Another user's entry there gives the text
// naming it. A link is never followed: with `keep_links_aside` it is kept aside as a damaged
// stored file is (renamed, one line in the event log), so that the program starts with the
// defaults in its place; otherwise (the web view's folder, whose engine would follow it) it gives
// the text naming it. Copies kept aside earlier are left as they are.
std::optional<std::string> own_entries_in(const std::filesystem::path& folder,
                                          bool keep_links_aside) {
  std::vector<std::filesystem::path> links;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    auto why = core_native::foreign_entry(it->path());
    if (!why) continue;
    std::error_code st;
    const bool link = std::filesystem::is_symlink(it->path(), st);
    if (!link || !keep_links_aside) return why;
    if (!is_kept_aside_name(base::path_to_utf8_lossy(it->path().filename())))
      links.push_back(it->path());
  }
  for (const auto& link : links) {
    if (!keep_bad_file_aside(link)) return base::path_to_utf8_lossy(link) + " is a link";
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> prepare_data_folder(const std::filesystem::path& home,
                                                     const std::filesystem::path& root) {
  // Nothing is made or read below a folder that another user could change: the system's folders
  // above the data home, and every folder from the data home down to the data folder.
  if (auto why = core_native::unsafe_parent_folders(home)) return std::unexpected(*why);
  std::vector<std::filesystem::path> own;  // from the data home down to the data folder
  for (auto p = root; !p.empty(); p = p.parent_path()) {
    own.insert(own.begin(), p);
    if (p == home || !p.has_relative_path()) break;
  }
  // The folders that exist are looked at before anything is made in them, and once more after.
  const auto check_own = [&]() -> std::optional<std::string> {
    for (const auto& folder : own) {
      if (auto why = core_native::unsafe_own_folder(folder)) return why;
    }
    for (const char* sub : data_sub_folders) {
      // (One level: "Sounds" and "Filters" hold the user's own files, which may be links.)
      const auto folder = root / sub;
      if (auto why = core_native::foreign_entry(folder)) return why;
      if (auto why = core_native::unsafe_own_folder(folder)) return why;
    }
    return std::nullopt;
  };
  if (auto why = check_own()) return std::unexpected(*why);
  if (auto made = create_folders(root); !made)
    return std::unexpected(
        fmt::format("{}: {}", base::path_to_utf8_lossy(root), made.error().text()));
  if (auto why = check_own()) return std::unexpected(*why);
  if (auto why = core_native::foreign_entry(root)) return std::unexpected(*why);
  if (!core_native::is_folder(root))
    return std::unexpected(fmt::format("{} is not a folder", base::path_to_utf8_lossy(root)));
  // The files the program keeps in its own folders.
  for (const char* sub : own_file_folders) {
    const bool web_view = std::string_view(sub) == "webview";
    if (auto why = own_entries_in(root / sub, !web_view)) return std::unexpected(*why);
  }
  // Temporary files of a run that ended before its rename.
  (void)base::remove_stale_temp_files(root);
  for (const char* sub : own_file_folders) (void)base::remove_stale_temp_files(root / sub);
  return {};
}

std::expected<void, std::string> prepare_data_folder(const std::filesystem::path& root) {
  return prepare_data_folder(root.parent_path(), root);
}

std::expected<void, std::string> prepare_data_folder() {
  auto home = find_data_home();
  if (!home) return std::unexpected(std::move(home.error()));
  return prepare_data_folder(*home, app_data_dir());
}

std::filesystem::path web_view_folder() {
  return app_data_dir() / "webview";
}

}  // namespace quorvel::studio
