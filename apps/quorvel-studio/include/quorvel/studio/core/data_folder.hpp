#pragma once
// The per-user data folder and the locations of the files that the application keeps in it. These
// functions only compute paths: none creates a folder, writes a file or fails; only
// prepare_data_folder, run once at start, makes and checks the folder.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "quorvel/brand/brand.hpp"

namespace quorvel::studio {

// The environment variable that names the user's data home: "LOCALAPPDATA" on Windows,
// "XDG_DATA_HOME" elsewhere.
#ifdef _WIN32
inline constexpr const char* data_home_variable = "LOCALAPPDATA";
#else
inline constexpr const char* data_home_variable = "XDG_DATA_HOME";
#endif

// The user's own data home. Windows: the folder named by "LOCALAPPDATA" (the user's temporary
// folder when that is unset, empty or not an absolute path). Elsewhere: "XDG_DATA_HOME" (when
// absolute), else ".local/share" in the home folder; never the shared temporary folder. Reads the
// environment on every call.
std::filesystem::path data_home();

// The data home joined with the brand's `data_dir`, or with its `short_name` when `data_dir` is
// blank.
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

// The sub-folders of the data folder.
inline constexpr const char* data_sub_folders[] = {"studio", "goxlr", "logs", "Sounds", "Filters"};

// Makes the data folder (0700 where the system has modes) and checks that nobody else can have
// put anything of theirs where the program reads or writes: the folder, its sub-folders and the
// files in "studio", "goxlr" and "logs" must be the user's own and no links. The error names the
// path ("<path> belongs to another user", "<path> is a link"). Then removes the temporary files
// that earlier runs left when they ended before their rename.
std::expected<void, std::string> prepare_data_folder(const std::filesystem::path& root);
std::expected<void, std::string> prepare_data_folder();

// A UTF-8 text as a path (on Windows converted to the wide form, never through the code page).
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace quorvel::studio
