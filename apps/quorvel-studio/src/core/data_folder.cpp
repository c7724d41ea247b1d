#include "quorvel/studio/core/data_folder.hpp"

#include <string>

#include "core/native/core_platform.hpp"
#include "quorvel/studio/core/settings.hpp"

namespace quorvel::studio {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::filesystem::path app_data_dir(const brand::Product& product) {
  // An empty or relative value would put every file under the working directory, which changes
  // with how the program was started: such a value counts as unset.
  std::filesystem::path base;
  auto env = core_native::environment_path("LOCALAPPDATA");
  if (env && !env->empty() && env->is_absolute()) {
    base = std::move(*env);
  } else {
    base = core_native::temp_folder();
  }
  // The blankness test ignores white space; the name is joined as written.
  const std::string& name =
      brand::is_blank(product.data_dir) ? product.short_name : product.data_dir;
  return base / path_from_utf8(name);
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

}  // namespace quorvel::studio
