#include "quorvel/studio/core/settings.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>

#include "core/native/core_platform.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/event_log.hpp"

namespace quorvel::studio {

namespace json = base::json;

const json::Record& Settings::json_record() {
  static const json::Record r = json::record<Settings>(
      "Settings", {
                      json::field<&Settings::filters_dir>("filters_dir"),
                      json::field<&Settings::vst2_dir>("vst2_dir"),
                      json::field<&Settings::backup_dir>("backup_dir"),
                      json::field<&Settings::lights_off>("lights_off", json::defaulted),
                  });
  return r;
}

namespace {

enum class Stored { missing, unreadable, invalid, valid };

struct Loaded {
  Stored state = Stored::missing;
  Settings settings;
};

Loaded read_settings(const std::filesystem::path& path) {
  Loaded out;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) return out;  // missing (or its folder cannot be seen)
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in || in.bad()) {
    out.state = Stored::unreadable;
    return out;
  }
  auto parsed = json::from_text<Settings>(text);
  if (!parsed) {
    out.state = Stored::invalid;
    return out;
  }
  out.state = Stored::valid;
  out.settings = std::move(*parsed);
  return out;
}

std::mutex& settings_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Moves a stored file that could not be read out of the way of the rewrite.
void keep_bad_file_aside(const std::filesystem::path& path) {
  auto bad = path;
  bad += ".bad";
  if (auto moved = core_native::replace_file(path, bad); moved) {
    append_event_log("settings.json could not be read; it was kept as settings.json.bad");
  } else {
    append_event_log(fmt::format("settings.json could not be read and was not kept aside: {}",
                                 moved.error().text()));
  }
}

}  // namespace

Settings load_settings() {
  try {
    return read_settings(settings_json_path()).settings;
  } catch (...) {
    return Settings{};
  }
}

std::expected<void, WriteError> update_settings(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(settings_mutex());
  const auto path = settings_json_path();
  Loaded loaded = read_settings(path);
  change(loaded.settings);
  if (loaded.state == Stored::unreadable || loaded.state == Stored::invalid) {
    keep_bad_file_aside(path);
  }
  return write_json_atomic(path, loaded.settings);
}

std::expected<void, WriteError> set_vst2_dir(std::string_view path) {
  return update_settings([&](Settings& s) { s.vst2_dir = path_from_utf8(path); });
}

std::expected<void, WriteError> set_backup_dir(std::string_view path) {
  return update_settings([&](Settings& s) { s.backup_dir = path_from_utf8(path); });
}

}  // namespace quorvel::studio
