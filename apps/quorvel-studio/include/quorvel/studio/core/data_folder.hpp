#pragma once
// The per-user data folder and the locations of the files that the application keeps in it. These
// functions only compute paths: none creates a folder, writes a file or fails.
#include <filesystem>
#include <string_view>

#include "quorvel/brand/brand.hpp"

namespace quorvel::studio {

// The folder named by "LOCALAPPDATA" (the system's temporary folder when that is unset, empty or
// not an absolute path) joined with the brand's `data_dir`, or with its `short_name` when
// `data_dir` is blank. Reads the environment on every call.
std::filesystem::path app_data_dir();
// The same for a given brand (tests).
std::filesystem::path app_data_dir(const brand::Product& product);

// studio\settings.json, studio\rack.json and studio\scan-cache.json in the data folder.
std::filesystem::path settings_json_path();
std::filesystem::path rack_json_path();
std::filesystem::path scan_cache_path();

// "VST2" (vst2 set) or "VST3" in the folder of the running executable; in the data folder when
// the executable's folder cannot be determined.
std::filesystem::path default_plugin_folder(bool vst2);

// The user's chosen plug-in folders from the settings, else the defaults above. Each call reads
// the settings afresh. A folder stored as an empty text counts as unset (it would otherwise name
// the working directory).
std::filesystem::path filters_folder();
std::filesystem::path vst2_folder();

// A UTF-8 text as a path (on Windows converted to the wide form, never through the code page).
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace quorvel::studio
