#pragma once
// The user's application settings, kept in studio\settings.json in the data folder. Nothing is
// cached: every reader loads the file, every change loads it, replaces one value and writes the
// whole record back. A missing, unreadable or invalid file reads as the defaults.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "quorvel/base/json_fwd.hpp"
#include "quorvel/studio/core/atomic_file.hpp"

namespace quorvel::studio {

struct Settings {
  std::optional<std::filesystem::path> filters_dir;  // chosen folder of VST3 plug-ins
  std::optional<std::filesystem::path> vst2_dir;     // chosen folder of VST2 plug-ins
  std::optional<std::filesystem::path> backup_dir;   // folder last used for a backup
  bool lights_off = false;  // console lights off when the Windows session ends

  static const base::json::Record& json_record();
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The stored settings, or the defaults when the file is missing, unreadable or invalid. Logs
// nothing and never fails.
Settings load_settings();

// Loads the settings, lets `change` edit them and writes them back, all under one process-wide
// lock so that two changes never lose each other. A stored file that could not be read is first
// kept aside under a name of its own (with a line in the event log), so that the rewrite does not
// silently drop the values it held. Returns the error of the write.
std::expected<void, WriteError> update_settings(const std::function<void(Settings&)>& change);

// Store a folder exactly as given (not checked, not normalised).
std::expected<void, WriteError> set_vst2_dir(std::string_view path);
std::expected<void, WriteError> set_backup_dir(std::string_view path);

}  // namespace quorvel::studio
