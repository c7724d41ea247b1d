#pragma once
// Cloud filters on the live rack: applying one (its chain matched to the installed plug-ins, the
// rack as it was kept in an undo snapshot, the EQ preset exported, the record of the filter in
// use), undoing the newest application, and the fetch of the service's plug-in files with the
// first filter given to a new installation. The live rack is read and replaced only through the
// session.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/clock.hpp"
#include "quorvel/rack/scan.hpp"
#include "quorvel/studio/cloud/client.hpp"
#include "quorvel/studio/cloud/plugin_downloads.hpp"
#include "quorvel/studio/plugins/plugins.hpp"
#include "quorvel/studio/records/filter.hpp"

namespace quorvel::studio {
class Session;  // session/session.hpp
}  // namespace quorvel::studio

namespace quorvel::studio::cloud {

inline constexpr std::string_view filter_not_found_text = "filter_not_found";
inline constexpr std::string_view nothing_to_undo_text = "nothing_to_undo";
inline constexpr std::string_view undo_snapshot_prefix = "rack-before-vesko-";
inline constexpr std::string_view applied_file_name = "vesko-applied.json";
inline constexpr std::string_view first_filter_marker = "vesko-first-filter";

// What the filter operations reach outside the cloud module.
struct FilterServices {
  const base::Clock* clock = &base::real_clock();
  std::function<std::vector<InstalledPlugin>()> installed_plugins;
  // The user's documents folder, for the EQ preset; none skips the export.
  std::function<std::optional<std::filesystem::path>()> documents_folder;
};

// The config slots as rack slots of the installed plug-ins with the same class id (ASCII case
// ignored), in order; "missing: <name>" for the first slot without one.
std::expected<std::vector<RackSlot>, std::string> match_config_slots(
    std::span<const ConfigSlot> slots, std::span<const InstalledPlugin> installed);

// "rack-before-vesko-" and the seconds zero-padded to 12 digits, ".json".
std::string undo_snapshot_name(std::uint64_t unix_seconds);

// The newest undo snapshot of the studio folder: of the regular files named "rack-before-vesko-",
// digits and ".json", the greatest name. None when there is none or the folder cannot be listed.
std::optional<std::filesystem::path> find_undo_snapshot(const std::filesystem::path& studio_dir);

// Writes "vesko-applied.json" (with a record) or removes it (without); a failure is logged as a
// warning and not passed on.
void write_applied_filter(const std::filesystem::path& studio_dir,
                          const std::optional<Applied>& applied);

// Fetches the filter `id`, checks it, keeps the live rack in a new undo snapshot, exports the EQ
// preset and hands the new rack to the session; then notes the filter in use.
std::expected<void, std::string> apply_cloud_filter(const CloudClient& client, Session& session,
                                                    std::string_view id,
                                                    const FilterServices& services);

// Puts the newest readable undo snapshot's slots and RU Zudez settings back into the live rack
// (its channel mixes kept) and removes the snapshot and the record of the filter in use. A
// snapshot that cannot be read or parsed is renamed with ".bad" and the next one is tried.
std::expected<void, std::string> undo_cloud_filter(const CloudClient& client, Session& session,
                                                   const FilterServices& services);

// Creates the studio folder when missing and the empty marker file in it; failures are ignored.
void mark_first_filter(const std::filesystem::path& studio_dir);

struct FetchServices : FilterServices {
  std::function<PluginDownloads()> plugin_downloads;
  std::function<std::expected<rack::ScanSummary, std::string>(bool rescan)> scan_plugins;
};

struct FetchAnswer {
  std::uint64_t files = 0;
  std::optional<std::string> applied;  // the name of the filter applied as the first one
};

// Prepares the plug-in folders, installs the service's plug-in files, scans when any arrived (or
// the download failed) and, until the marker exists, applies the first catalogue filter whose
// plug-ins are all installed when the main rack is empty. The first-filter step runs under one
// process-wide lock, so overlapping calls apply at most once.
std::expected<FetchAnswer, std::string> fetch_cloud_filters(const CloudClient& client,
                                                            Session& session,
                                                            const FetchServices& services);

}  // namespace quorvel::studio::cloud
