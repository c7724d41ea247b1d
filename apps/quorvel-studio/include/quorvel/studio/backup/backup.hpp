#pragma once
// Plain backups: a folder on any drive with the manifest "backup.json" and copies of the plug-ins
// that the rack and the plug-in library use, under "plugins/VST2" and "plugins/VST3".
//
// Everything here works on files only (never on the session or the page) and runs on the command
// pool's blocking threads. Paths that come from a manifest or a rack are outside input: a kept
// name must be a plain file name, an original path an absolute local one, before anything is
// probed or copied; folder walks never descend into directory links; new files are created only
// where no entry of that name exists, and new folders are private to the user.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/clock.hpp"
#include "quorvel/base/json_fwd.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/base/path_rules.hpp"
#include "quorvel/studio/core/os_error.hpp"
#include "quorvel/studio/plugins/plugins.hpp"
#include "quorvel/studio/records/backup.hpp"
#include "quorvel/studio/records/rack.hpp"

namespace quorvel::studio::backup {

inline constexpr std::string_view app_version = "1.0.4";
inline constexpr std::string_view backup_folder_name = "VESKO DUO Backup";
inline constexpr std::string_view legacy_folder_name = "QUORVEL Backup";
inline constexpr std::string_view manifest_name = "backup.json";
inline constexpr std::string_view manifest_temp_name = "backup.json.tmp";
inline constexpr std::string_view write_test_name = ".quorvel-write-test";
// A manifest larger than this is not read.
inline constexpr std::uintmax_t manifest_max_size = 64u << 20;
inline constexpr std::string_view choose_folder_text = "Choose where to keep the backup.";

// An absolute path on a local drive: "C:\..." under Windows rules, "/..." under POSIX rules; never
// a UNC share, a device or a verbatim path. The one-argument form follows this platform's rules.
bool is_local_absolute(std::string_view path, base::PathRules rules);
bool is_local_absolute(std::string_view path);
// Two plug-in paths name the same file: under Windows rules without regard to case (as its file
// systems compare names), under POSIX rules exactly; separators, doubled or trailing, never count.
bool same_plugin_path(std::string_view a, std::string_view b, base::PathRules rules);
// A name that can only mean one file inside its folder: not empty, not "." or "..", no
// separator, no ":", no character that Windows refuses in names, no trailing dot or space, and
// not a reserved device name (CON, NUL, CONIN$, COM1, COM¹, LPT1, ... with or without an
// extension; winpath::is_reserved_name).
bool is_plain_name(std::string_view name);

// The whole file, links followed, when it has at most `max` bytes; none when it is larger (then
// nothing is read). The system's message when it cannot be opened or read; a pipe, a device or a
// socket of that name is refused at once ("not a regular file: it is a pipe"), never waited on.
std::expected<std::optional<std::string>, OsError> read_file_up_to(
    const std::filesystem::path& path, std::uintmax_t max);

// The page's own settings of a backup as they go back to the page: an object keeps only its keys
// that begin "quorvel."; any other value stays as it is.
base::json::Value page_settings_only(base::json::Value ui);

// The backup folder that belongs to a chosen folder: the folder itself when its name is
// "VESKO DUO Backup" or "QUORVEL Backup" (ASCII letters without regard to case) or when it holds
// a file "backup.json"; else its sub-folder "VESKO DUO Backup". Creates nothing.
std::filesystem::path resolve_backup_folder(const std::filesystem::path& folder);

// The manifest of a backup folder; the system's message or the JSON reader's.
std::expected<Backup, std::string> read_backup_manifest(const std::filesystem::path& folder);
// Writes "backup.json" through a fresh "backup.json.tmp", flushed and renamed over it.
std::expected<void, std::string> write_backup_manifest(const std::filesystem::path& folder,
                                                       const Backup& backup);

// Copies a file, or a folder with everything under it, to `to` and its missing parent folders.
// Directory links inside the folder are left out; file links are copied as the files they name.
// The copies keep their sources' last-write times.
std::expected<void, OsError> copy_tree(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// Whether `target` holds the same files as `source`: the same relative names, and for each the
// same size and last-write time, to the two seconds that FAT drives keep (directory links are
// not looked into).
bool same_tree(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies `source` into a staging folder of this call's own beside `target` (named with the process
// id and a random token, made with an exclusive create) and, once the copy is complete, puts it in
// the place of `target`. A failed copy leaves `target` as it was; nothing but the staging folder
// is removed, so no other entry beside `target` (a user's "<target>.new") is touched.
std::expected<void, OsError> replace_with_copy(const std::filesystem::path& source,
                                               const std::filesystem::path& target);

// The plug-ins a backup keeps, in order: the rack's main slots, each channel's slots (channels in
// ascending name order), then the installed list; each lifted to its outermost ".vst3" bundle,
// kept only when it is a VST2 file or a ".vst3" file or bundle that exists at an absolute local
// path, each path once.
std::vector<std::filesystem::path> backup_candidates(const StudioRack& rack,
                                                     const std::vector<InstalledPlugin>& installed);

// The blocking job of `backup_now`: the backup folder of `chosen`, the plug-in copies brought up
// to date and the manifest. Answers the backup folder.
std::expected<std::filesystem::path, std::string> write_backup(
    const std::filesystem::path& chosen, const StudioRack& rack, const base::json::Value& ui,
    const std::vector<InstalledPlugin>& installed, const base::Clock& clock);

// One backup folder that was found and read.
struct FoundBackup {
  std::filesystem::path path;
  std::uint64_t created_unix = 0;
  std::uint64_t filters = 0;  // slots of the rack and of every channel
  std::uint64_t files = 0;

  static const base::json::Record& json_record();
  friend bool operator==(const FoundBackup&, const FoundBackup&) = default;
};

// Drives as Windows reports them (GetDriveTypeW's values, in its order).
enum class DriveType : std::uint8_t {
  Unknown,
  NoRootDir,
  Removable,
  Fixed,
  Remote,
  CdRom,
  RamDisk
};

// The drive look-ups of the listing. Windows: GetLogicalDrives and GetDriveTypeW with
// critical-error dialogs off; elsewhere letters mapped to folders (`sim`).
class DriveSeam {
 public:
  virtual ~DriveSeam() = default;
  // Bit n set: the drive 'A' + n is present.
  virtual std::uint32_t logical_drives() const = 0;
  virtual DriveType drive_type(char letter) const = 0;
  // The drive's root folder ("D:\").
  virtual std::filesystem::path root(char letter) const = 0;
};

const DriveSeam& system_drives();

// Roots of the drives C to Z that are present and local (remote and unknown drives are skipped).
std::vector<std::filesystem::path> local_drive_roots(const DriveSeam& drives);

// The blocking job of `backup_info`: `extra` and `backup_dir` resolved, then the two folder names
// at every local drive root; each folder once, newest first (stable).
std::vector<FoundBackup> list_backups(const std::optional<std::filesystem::path>& extra,
                                      const std::optional<std::filesystem::path>& backup_dir,
                                      const DriveSeam& drives);

// What a restore hands on: the repointed rack and the page's settings.
struct RestoredBackup {
  StudioRack rack;
  base::json::Value ui;
};

// The blocking job of `restore_backup`: checks every manifest entry first, copies back the
// plug-ins that are missing, repoints the rack's slots at them and relinks (or drops) slots whose
// plug-in is neither restored nor in a plug-in folder. Lines for the event log go to `event_log`.
std::expected<RestoredBackup, std::string> restore_plugin_files(
    const std::filesystem::path& folder, const std::vector<InstalledPlugin>& installed,
    const std::function<void(std::string_view)>& event_log);

}  // namespace quorvel::studio::backup
