#include "quorvel/studio/core/settings.hpp"

#include <fmt/format.h>

#include <mutex>
#include <string>

#include "quorvel/base/json.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/stored_file.hpp"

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

struct Loaded {
  StoredState state = StoredState::missing;
  Settings settings;
};

Loaded read_settings(const std::filesystem::path& path) {
  Loaded out;
  StoredText stored = read_stored_text(path);
  out.state = stored.state;
  if (stored.state != StoredState::valid) return out;
  auto parsed = json::from_text<Settings>(stored.text);
  if (!parsed) {
    out.state = StoredState::invalid;
    return out;
  }
  out.settings = std::move(*parsed);
  return out;
}

std::mutex& settings_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Reads the file under the setters' lock; one that cannot be read or parsed is kept aside (and
// the defaults come back), so that the next write does not replace it without a trace.
Loaded read_settings_locked(const std::filesystem::path& path) {
  Loaded loaded = read_settings(path);
  if (loaded.state == StoredState::unreadable || loaded.state == StoredState::invalid) {
    (void)keep_bad_file_aside(path);
  }
  return loaded;
}

}  // namespace

Settings load_settings() {
  try {
    const auto path = settings_json_path();
    Loaded loaded = read_settings(path);
    if (loaded.state == StoredState::valid || loaded.state == StoredState::missing)
      return loaded.settings;
    // A damaged file is kept aside when it is first read, as the other stored files are. Under
    // the setters' lock and read once more there, so that a file a setter has just written in its
    // place is never taken for it.
    std::lock_guard lock(settings_mutex());
    return read_settings_locked(path).settings;
  } catch (...) {
    return Settings{};
  }
}

std::expected<void, WriteError> update_settings(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(settings_mutex());
  const auto path = settings_json_path();
  Loaded loaded = read_settings_locked(path);
  change(loaded.settings);
  auto written = write_json_atomic(path, loaded.settings);
  // The system's message alone does not say which file: the path goes before it.
  if (!written)
    return std::unexpected(
        WriteError{fmt::format("{}: {}", base::path_to_utf8_lossy(path), written.error().message)});
  return written;
}

std::expected<void, WriteError> set_vst2_dir(std::string_view path) {
  return update_settings([&](Settings& s) { s.vst2_dir = base::utf8_to_path_lossy(path); });
}

std::expected<void, WriteError> set_backup_dir(std::string_view path) {
  return update_settings([&](Settings& s) { s.backup_dir = base::utf8_to_path_lossy(path); });
}

}  // namespace quorvel::studio
