#pragma once
// Plug-in folders, the list of installed plug-ins built from the scan cache, the scan as the
// application runs it, and the scanner child mode of the executable.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/json_fwd.hpp"
#include "quorvel/rack/scan.hpp"
#include "quorvel/studio/core/os_error.hpp"

namespace quorvel::studio {

enum class PluginKind { Vst3, Vst2 };

// "VST3" or "VST2".
std::string_view plugin_kind_name(PluginKind kind);

// One row of the installed list.
struct InstalledPlugin {
  std::filesystem::path path;  // as the scan recorded it
  std::string cid;
  std::string name;
  std::string vendor;  // the class's own vendor, else the file's
  std::string file;    // the path below the folder that holds it, as display text
  std::string kind;    // "VST3" or "VST2"

  static const base::json::Record& json_record();
  friend bool operator==(const InstalledPlugin&, const InstalledPlugin&) = default;
};

// The folders of the two kinds, each list with the configured folder first.
struct PluginFolderLists {
  std::vector<std::filesystem::path> vst3;
  std::vector<std::filesystem::path> vst2;
  const std::vector<std::filesystem::path>& of(PluginKind kind) const {
    return kind == PluginKind::Vst2 ? vst2 : vst3;
  }
};

// Makes the default "VST3" and "VST2" folders when missing, filling a newly made one with the
// matching plain files of the data folder's legacy "Filters" folder. The first error of making a
// folder or copying a file ends it.
std::expected<void, OsError> prepare_plugin_folders();
// The same with the folders given (tests).
std::expected<void, OsError> prepare_plugin_folders(const std::filesystem::path& vst3_default,
                                                    const std::filesystem::path& vst2_default,
                                                    const std::filesystem::path& legacy);
// The same with the failure as its message alone.
std::expected<void, std::string> prepare_plugin_folders_text();
// The start-up job: prepares the folders through `prepare`; a failure goes to `log` as
// "filter folders: {}".
void plugin_folder_job(const std::function<std::expected<void, std::string>()>& prepare,
                       const std::function<void(std::string_view)>& log);
// The job with the default folders and the event log.
void plugin_folder_job();

// [configured] when it equals the default component by component, else [configured, default].
std::vector<std::filesystem::path> plugin_folders(PluginKind kind);
std::vector<std::filesystem::path> plugin_folders(const std::filesystem::path& configured,
                                                  const std::filesystem::path& default_folder);

// The row of one usable class, or none when the file is not under a folder of its kind or no
// longer exists.
std::optional<InstalledPlugin> installed_plugin_row(const rack::ScanReport& report,
                                                    const rack::PluginDesc& desc,
                                                    const PluginFolderLists& folders);
// The installed list: one row per class id (the configured folder's first), ordered by
// lower-cased name, then class id. Never fails.
std::vector<InstalledPlugin> installed_plugins();
std::vector<InstalledPlugin> installed_plugins(const rack::ScanCache& cache,
                                               const PluginFolderLists& folders);

// The scan over the plug-in folders with the running executable as the scanner child; the cache
// is "scan-cache.json" in the "studio" folder.
std::expected<rack::ScanSummary, std::string> scan_plugin_library(bool rescan);

// The scanner child mode ("rack" "scan-one" <path>): probes the file, writes the report line to
// standard output and returns the exit code (0).
int run_scanner_child(std::string_view path);

}  // namespace quorvel::studio
