#pragma once
// The per-user data folder and the locations of the files that the application keeps in it. These
// functions only compute paths: none creates a folder, writes a file or fails; only
// prepare_data_folder, run once at start, makes and checks the folder.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "quorvel/base/path_rules.hpp"
#include "quorvel/brand/brand.hpp"

namespace quorvel::studio {

// The environment variable that names the user's data home: "LOCALAPPDATA" on Windows,
// "XDG_DATA_HOME" elsewhere.
#ifdef _WIN32
inline constexpr const char* data_home_variable = "LOCALAPPDATA";
#else
inline constexpr const char* data_home_variable = "XDG_DATA_HOME";
#endif

// The user's own data home: the folder that `data_home_variable` names when that is an absolute
// path; else, under Windows rules, the user's temporary folder; under POSIX rules, ".local/share"
// in the home folder (HOME when absolute, else the user's passwd entry), never a shared folder:
// with no home folder at all the error says why. Reads the environment on every call.
std::expected<std::filesystem::path, std::string> find_data_home(base::PathRules rules);
// The same under this platform's rules.
std::expected<std::filesystem::path, std::string> find_data_home();
// The same, ending the process with the error's text (base::fatal) when there is none.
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

// The sub-folders of the data folder ("webview" holds the web view's storage and cache).
inline constexpr const char* data_sub_folders[] = {"studio", "goxlr",   "logs",
                                                   "Sounds", "Filters", "webview"};
// The sub-folders whose files are all the program's own.
inline constexpr const char* own_file_folders[] = {"studio", "goxlr", "logs", "webview"};

// The web view's folder: "webview" in the data folder.
std::filesystem::path web_view_folder();

// Makes the data folder (0700 where the system has modes) and checks that nobody else can change
// or can have put anything of theirs where the program reads or writes. The folders above the data
// home `home` must be the user's or the system's and not open to others
// (os::unsafe_parent_folders); every folder from `home` down to the data folder `root`, and its
// sub-folders, must be the user's own, no link and writable by the user alone
// (os::unsafe_own_folder); the entries of "studio", "goxlr", "logs" and "webview" must be the
// user's own, and those of "webview" no links. A link in "studio", "goxlr" or "logs" is never
// followed: it is kept aside as a damaged stored file is (keep_bad_file_aside), so that the
// program starts with the defaults in its place. The error names the path
// ("<path> belongs to another user", "<path> is a link", "<path> can be changed by other users").
// Nothing is made before the folders above the data home have passed. Then removes the temporary
// files that earlier runs left when they ended before their rename.
std::expected<void, std::string> prepare_data_folder(const std::filesystem::path& home,
                                                     const std::filesystem::path& root);
// The same with the data folder's parent as the data home.
std::expected<void, std::string> prepare_data_folder(const std::filesystem::path& root);
// The user's data home and data folder; the error of find_data_home when there is no home.
std::expected<void, std::string> prepare_data_folder();

}  // namespace quorvel::studio
