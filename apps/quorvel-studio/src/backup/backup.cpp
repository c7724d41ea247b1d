#include "quorvel/studio/backup/backup.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <span>

#include "backup_files.hpp"
#include "drives_native.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/base/winpath.hpp"
#include "quorvel/rack/scan.hpp"
#include "quorvel/studio/backup/sealed.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/settings.hpp"
#include "quorvel/studio/crypto/random.hpp"

namespace quorvel::studio::backup {

namespace fs = std::filesystem;
namespace json = base::json;
namespace winpath = base::winpath;

bool same_plugin_path(std::string_view a, std::string_view b, base::PathRules rules) {
  return rules == base::PathRules::Windows ? winpath::equal_ignore_case(a, b)
                                           : winpath::equal(a, b);
}

namespace {

// What is left of `path` below `folder` ("" when they are the same path), or none when `folder`
// is not `path` or one of its ancestors. Compared as paths, drive letters without case.
std::optional<std::string> rest_below(std::string_view folder, std::string_view path) {
  std::optional<std::string_view> at = path;
  while (at) {
    if (winpath::equal(folder, *at)) {
      std::string_view rest = path.substr(at->size());
      while (!rest.empty() && winpath::is_separator(rest.front())) rest.remove_prefix(1);
      return std::string(rest);
    }
    at = winpath::parent(*at);
    if (at && at->empty()) break;
  }
  return std::nullopt;
}

std::unexpected<std::string> fail(const OsError& e) {
  return std::unexpected(e.message);
}

std::unexpected<std::string> fail(const std::error_code& ec) {
  return std::unexpected(OsError::from(ec).message);
}

// Regular-file or directory status of an entry, links followed; none when it cannot be read.
std::optional<fs::file_status> status_of(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  return st;
}

bool exists_followed(const fs::path& p) {
  return status_of(p).has_value();
}

bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// Removes a file, a link or a folder with everything under it; links are removed, never followed.
std::expected<void, OsError> remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return std::unexpected(OsError::from(ec));
  return {};
}

bool has_vst2_extension(const fs::path& p) {
  return rack::has_extension(p, rack::vst2_extension);
}

// One file of a tree, for the unchanged test.
struct TreeEntry {
  fs::path rel;
  bool folder = false;
  std::uintmax_t size = 0;
  fs::file_time_type written{};
  // FAT drives keep last-write times in steps of two seconds: a copy there is as new as its
  // source when the two times are less than that apart.
  friend bool operator==(const TreeEntry& a, const TreeEntry& b) {
    const auto apart = a.written > b.written ? a.written - b.written : b.written - a.written;
    return a.rel == b.rel && a.folder == b.folder && a.size == b.size &&
           apart < std::chrono::seconds(2);
  }
};

bool list_folder(const fs::path& root, const fs::path& rel, std::vector<TreeEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(root / rel, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const fs::path name = rel / it->path().filename();
    const auto here = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_symlink(here)) {
      // A link to a folder is not looked into; a link to a file counts as that file.
      auto st = status_of(it->path());
      if (!st) return false;
      if (!fs::is_regular_file(*st)) continue;
    } else if (fs::is_directory(here)) {
      out.push_back({name, true, 0, {}});
      if (!list_folder(root, name, out)) return false;
      continue;
    } else if (!fs::is_regular_file(here)) {
      continue;
    }
    TreeEntry e{name, false, fs::file_size(it->path(), ec), {}};
    if (ec) return false;
    e.written = fs::last_write_time(it->path(), ec);
    if (ec) return false;
    out.push_back(std::move(e));
  }
  return !ec;
}

std::optional<std::vector<TreeEntry>> tree_listing(const fs::path& root) {
  auto st = status_of(root);
  if (!st) return std::nullopt;
  std::vector<TreeEntry> out;
  std::error_code ec;
  if (fs::is_directory(*st)) {
    if (!list_folder(root, {}, out)) return std::nullopt;
    std::sort(out.begin(), out.end(),
              [](const TreeEntry& a, const TreeEntry& b) { return a.rel < b.rel; });
    return out;
  }
  TreeEntry e{{}, false, fs::file_size(root, ec), {}};
  if (ec) return std::nullopt;
  e.written = fs::last_write_time(root, ec);
  if (ec) return std::nullopt;
  out.push_back(std::move(e));
  return out;
}

std::expected<void, OsError> copy_folder(const fs::path& from, const fs::path& to) {
  if (auto made = base::os::make_folder(to); !made) return made;
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(OsError::from(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(OsError::from(ec));
    const fs::path target = to / it->path().filename();
    const auto here = it->symlink_status(ec);
    if (ec) return std::unexpected(OsError::from(ec));
    if (fs::is_directory(here)) {
      if (auto c = copy_folder(it->path(), target); !c) return c;
    } else if (fs::is_symlink(here)) {
      // Directory links are left out (they may loop or lead out of the bundle); a link to a file
      // is copied as the file, and a broken one fails the copy like any unreadable file.
      auto st = fs::status(it->path(), ec);
      if (!ec && fs::is_directory(st)) continue;
      if (auto c = base::os::copy_new_file(it->path(), target); !c) return c;
    } else if (fs::is_regular_file(here)) {
      if (auto c = base::os::copy_new_file(it->path(), target); !c) return c;
    }
  }
  if (ec) return std::unexpected(OsError::from(ec));
  return {};
}

// The original path of a manifest entry, checked: an absolute local path whose last name is a
// plain file name.
std::optional<std::string> checked_orig_name(const BackupFile& f) {
  const std::string text = base::path_to_utf8_lossy(f.orig);
  if (!is_local_absolute(text)) return std::nullopt;
  auto name = winpath::file_name(text);
  if (!name || !is_plain_name(*name)) return std::nullopt;
  return std::string(*name);
}

bool checked_rel(std::string_view rel) {
  for (std::string_view kind :
       {std::string_view("plugins/VST2/"), std::string_view("plugins/VST3/")}) {
    if (rel.starts_with(kind)) return is_plain_name(rel.substr(kind.size()));
  }
  return false;
}

std::expected<void, std::string> check_entries(const std::vector<BackupFile>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const BackupFile& f = entries[i];
    if (!checked_rel(f.rel)) {
      return std::unexpected(
          fmt::format("backup.json entry {}: \"{}\" is not a plug-in file in the backup folder",
                      i + 1, base::utf8_lossy(f.rel)));
    }
    if (!checked_orig_name(f)) {
      return std::unexpected(fmt::format("backup.json entry {}: \"{}\" is not a local plug-in path",
                                         i + 1, base::path_to_utf8_lossy(f.orig)));
    }
  }
  return {};
}

std::unexpected<std::string> link_refused(const fs::path& p) {
  return std::unexpected(
      fmt::format("\"{}\" is a link: a restore copies only files and folders of the backup folder",
                  base::path_to_utf8_lossy(p)));
}

// Nothing in a folder tree of the backup is a link.
std::expected<void, std::string> no_links_below(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec);
    if (files::is_link(it->path())) return link_refused(it->path());
    const auto here = it->symlink_status(ec);
    if (ec) return fail(ec);
    if (fs::is_directory(here)) {
      if (auto inner = no_links_below(it->path()); !inner) return inner;
    }
  }
  if (ec) return fail(ec);
  return {};
}

// Whether the copy of an entry is there to restore: every component of `rel` below the backup
// folder is a real folder, and the last one a real file or a folder with no link in it. False
// when the copy is missing (the entry is skipped); a link anywhere is an error naming it, so that
// nothing from outside the backup folder reaches the plug-in folders.
std::expected<bool, std::string> copy_to_restore(const fs::path& folder, std::string_view rel) {
  const fs::path parts = base::utf8_to_path_lossy(rel);
  fs::path at = folder;
  for (auto it = parts.begin(); it != parts.end(); ++it) {
    at /= *it;
    std::error_code ec;
    const auto here = fs::symlink_status(at, ec);
    if (ec || !fs::exists(here)) return false;
    if (fs::is_symlink(here) || files::is_link(at)) return link_refused(at);
    if (std::next(it) != parts.end()) {
      if (!fs::is_directory(here)) return false;
    } else if (fs::is_directory(here)) {
      if (auto inner = no_links_below(at); !inner) return std::unexpected(std::move(inner.error()));
    } else if (!fs::is_regular_file(here)) {
      return std::unexpected(fmt::format("\"{}\" is neither a file nor a folder", base::path_to_utf8_lossy(at)));
    }
  }
  return true;
}

// The folder of restored VST2 plug-ins: the configured folder when it takes a test file, else the
// filters folder's "VST2".
fs::path choose_vst2_target(const fs::path& configured, const fs::path& filters) {
  std::error_code ec;
  if (fs::is_directory(configured, ec)) {
    const fs::path test = configured / std::string(write_test_name);
    // A file (or link) left over from an earlier test is removed; a folder of that name stays
    // and makes the test fail.
    const auto here = fs::symlink_status(test, ec);
    if (fs::is_regular_file(here) || fs::is_symlink(here)) fs::remove(test, ec);
    const bool written = files::write_new_file(test, {}).has_value();
    if (written) fs::remove(test, ec);
    if (written) return configured;
  }
  return filters / "VST2";
}

bool holds_vst2_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (has_vst2_extension(it->path())) return true;
  }
  return false;
}

struct Move {
  std::string orig;
  fs::path target;
};

// The slot's new path from the first move whose original is the slot's path or a folder above it.
bool repoint(RackSlot& slot, const std::vector<Move>& moves) {
  const std::string path = base::path_to_utf8_lossy(slot.path);
  for (const Move& m : moves) {
    auto rest = rest_below(m.orig, path);
    if (!rest) continue;
    slot.path = rest->empty() ? m.target : m.target / base::utf8_to_path_lossy(*rest);
    return true;
  }
  return false;
}

bool under_plugin_folder(const RackSlot& slot) {
  const std::string path = base::path_to_utf8_lossy(slot.path);
  if (!is_local_absolute(path)) return false;
  for (PluginKind kind : {PluginKind::Vst3, PluginKind::Vst2}) {
    for (const fs::path& folder : plugin_folders(kind)) {
      auto rest = rest_below(base::path_to_utf8_lossy(folder), path);
      if (rest && !rest->empty()) return true;
    }
  }
  return false;
}

// Slots that were neither restored here nor lie in a plug-in folder: pointed at the installed
// plug-in of their class, or removed; both are noted in the event log.
void relink_leftovers(std::vector<RackSlot>& slots, std::vector<bool>& restored,
                      const std::vector<InstalledPlugin>& installed,
                      const std::function<void(std::string_view)>& event_log) {
  std::vector<RackSlot> kept;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    RackSlot& s = slots[i];
    if (restored[i] || under_plugin_folder(s)) {
      kept.push_back(std::move(s));
      continue;
    }
    const std::string was = base::path_to_utf8_lossy(s.path);
    std::vector<std::string> missing;
    if (relink_slot(installed, missing, s)) {
      event_log(fmt::format("backup: {} now uses {} (was {})", s.name, base::path_to_utf8_lossy(s.path), was));
      kept.push_back(std::move(s));
    } else {
      event_log(
          fmt::format("backup: {} is not installed here; its slot was removed ({})", s.name, was));
    }
  }
  slots = std::move(kept);
}

}  // namespace

bool is_local_absolute(std::string_view path, base::PathRules rules) {
  if (path.find('\0') != std::string_view::npos) return false;
  auto prefix = winpath::parse_prefix(path);
  if (rules == base::PathRules::Windows)
    return prefix && prefix->kind == winpath::PrefixKind::Disk && winpath::has_root(path);
  return !prefix && !path.empty() && path.front() == '/';
}

bool is_local_absolute(std::string_view path) {
  return is_local_absolute(path, base::native_path_rules);
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) return false;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  // Device names stay devices whatever extension follows them.
  return !winpath::is_reserved_name(name);
}

std::expected<std::optional<std::string>, OsError> read_file_up_to(const fs::path& path,
                                                                   std::uintmax_t max) {
  // A pipe, a device or a socket of that name is refused at once, never waited on.
  auto file = base::os::open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (file->size() > max) return std::optional<std::string>();
  auto bytes = file->read_all(static_cast<std::size_t>(max));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

json::Value page_settings_only(json::Value ui) {
  if (!ui.is_object()) return ui;
  json::Object kept;
  for (auto& [key, value] : ui.as_object()) {
    if (key.starts_with("quorvel.")) kept.emplace(key, std::move(value));
  }
  return json::Value(std::move(kept));
}

fs::path resolve_backup_folder(const fs::path& folder) {
  const std::string text = base::path_to_utf8_lossy(folder);
  if (auto name = winpath::file_name(text)) {
    if (base::equal_ascii_nocase(*name, backup_folder_name) ||
        base::equal_ascii_nocase(*name, legacy_folder_name))
      return folder;
  }
  std::error_code ec;
  if (fs::is_regular_file(folder / std::string(manifest_name), ec)) return folder;
  return folder / std::string(backup_folder_name);
}

std::expected<Backup, std::string> read_backup_manifest(const fs::path& folder) {
  auto bytes = read_file_up_to(folder / std::string(manifest_name), manifest_max_size);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return std::unexpected(std::string("backup.json is larger than 64 MiB"));
  auto b = Backup::from_json(**bytes);
  if (!b) return std::unexpected(b.error().text());
  return std::move(*b);
}

std::expected<void, std::string> write_backup_manifest(const fs::path& folder,
                                                       const Backup& backup) {
  auto text = backup.to_json();
  if (!text) return std::unexpected(text.error().text());
  const fs::path temp = folder / std::string(manifest_temp_name);
  const fs::path target = folder / std::string(manifest_name);
  // A left-over temporary file (or a link planted there) is removed, never written through.
  std::error_code ec;
  fs::remove(temp, ec);
  if (ec) return fail(ec);
  if (auto w = files::write_new_file(temp, *text); !w) {
    fs::remove(temp, ec);
    return fail(w.error());
  }
  if (auto r = base::os::replace_file(temp, target); !r) {
    fs::remove(temp, ec);
    return fail(r.error());
  }
  return {};
}

std::expected<void, OsError> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const auto st = fs::status(from, ec);
  if (ec) return std::unexpected(OsError::from(ec));
  if (to.has_parent_path()) {
    if (auto made = base::create_folders(to.parent_path()); !made) return made;
  }
  if (fs::is_directory(st)) return copy_folder(from, to);
  return base::os::copy_new_file(from, to);
}

bool same_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec)) || ec) return false;
  auto a = tree_listing(source);
  if (!a) return false;
  auto b = tree_listing(target);
  return b && *a == *b;
}

namespace {

// The bytes of a staging folder's token: random, or, when the system's source fails, the clock
// and a count of such calls, the number's highest byte first. The name only has to be one that no
// earlier call took (the exclusive create makes sure of that); it guards nothing, so a copy does
// not fail for want of random bytes.
bool staging_token_source(std::span<std::uint8_t> out) {
  if (crypto::system_random(out)) return true;
  static std::atomic<std::uint64_t> calls{0};
  const std::uint64_t t =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (calls.fetch_add(1) << 48);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = i < 8 ? static_cast<std::uint8_t>(t >> (56 - 8 * i)) : 0;
  return true;
}

// A folder beside `target` that belongs to one copy only: its name carries the process id and a
// token of 16 hexadecimal digits, and it is made with an exclusive create, so it is never an entry
// of the user's (a taken name is passed over, never reused or removed).
std::expected<fs::path, OsError> make_staging_folder(const fs::path& target) {
  const fs::path parent = target.parent_path();
  if (auto made = base::create_folders(parent); !made) return std::unexpected(made.error());
  for (int attempt = 0;; ++attempt) {
    // The source never fails, so there is always a token.
    const std::optional<std::string> token = crypto::random_hex_token(8, staging_token_source);
    const fs::path stage =
        parent / fmt::format(".quorvel-copy-{}-{}", base::os::process_id(), *token);
    auto made = base::os::make_folder(stage);
    if (made) return stage;
    if (!exists_here(stage) || attempt == 15) return std::unexpected(made.error());
  }
}

}  // namespace

std::expected<void, OsError> replace_with_copy(const fs::path& source, const fs::path& target) {
  auto stage = make_staging_folder(target);
  if (!stage) return std::unexpected(std::move(stage.error()));
  const fs::path fresh = *stage / target.filename();
  auto placed = [&]() -> std::expected<void, OsError> {
    if (auto c = copy_tree(source, fresh); !c) return c;
    if (exists_here(target)) {
      if (auto r = remove_tree(target); !r) return r;
    }
    return base::os::replace_file(fresh, target);
  }();
  // The staging folder and what is left in it are this call's own.
  (void)remove_tree(*stage);
  return placed;
}

std::vector<fs::path> backup_candidates(const StudioRack& rack,
                                        const std::vector<InstalledPlugin>& installed) {
  std::vector<fs::path> sources;
  for (const RackSlot& s : rack.slots) sources.push_back(s.path);
  for (const auto& [name, mix] : rack.mixes) {
    for (const RackSlot& s : mix.slots) sources.push_back(s.path);
  }
  for (const InstalledPlugin& p : installed) sources.push_back(p.path);

  std::vector<fs::path> out;
  std::vector<std::string> seen;
  for (const fs::path& source : sources) {
    // Paths from the rack may come from elsewhere: only absolute local ones are looked at.
    if (!is_local_absolute(base::path_to_utf8_lossy(source))) continue;
    fs::path pick = source;
    for (fs::path at = source; !at.empty(); at = at.parent_path()) {
      if (rack::has_extension(at, "vst3")) pick = at;
      if (at.parent_path() == at) break;
    }
    const bool vst3 = rack::has_extension(pick, "vst3");
    if (!vst3 && !has_vst2_extension(pick)) continue;
    auto st = status_of(pick);
    if (!st) continue;
    if (vst3 ? !fs::is_regular_file(*st) && !fs::is_directory(*st) : !fs::is_regular_file(*st))
      continue;
    const std::string text = base::path_to_utf8_lossy(pick);
    if (std::any_of(seen.begin(), seen.end(), [&](const std::string& s) {
          return same_plugin_path(s, text, base::native_path_rules);
        }))
      continue;
    seen.push_back(text);
    out.push_back(std::move(pick));
  }
  return out;
}

std::expected<fs::path, std::string> write_backup(const fs::path& chosen, const StudioRack& rack,
                                                  const json::Value& ui,
                                                  const std::vector<InstalledPlugin>& installed,
                                                  const base::Clock& clock) {
  const fs::path folder = resolve_backup_folder(chosen);
  if (auto made = base::create_folders(folder); !made) return fail(made.error());
  BackupFileNamer namer;
  Backup b;
  for (const fs::path& candidate : backup_candidates(rack, installed)) {
    auto entry = namer.add(candidate);
    if (!entry) continue;
    const fs::path target = folder / base::utf8_to_path_lossy(entry->rel);
    if (!same_tree(candidate, target)) {
      if (auto r = replace_with_copy(candidate, target); !r) return fail(r.error());
    }
    b.files.push_back(std::move(*entry));
  }
  b.app_version = std::string(app_version);
  b.created_unix = clock.unix_ms() / 1000;
  b.rack = rack;
  b.ui = ui;
  if (auto w = write_backup_manifest(folder, b); !w) return std::unexpected(std::move(w.error()));
  return folder;
}

const json::Record& FoundBackup::json_record() {
  static const json::Record r = json::record<FoundBackup>(
      "FoundBackup", {
                         json::field<&FoundBackup::path>("path"),
                         json::field<&FoundBackup::created_unix>("created_unix"),
                         json::field<&FoundBackup::filters>("filters"),
                         json::field<&FoundBackup::files>("files"),
                     });
  return r;
}

std::vector<fs::path> local_drive_roots(const DriveSeam& drives) {
  std::vector<fs::path> out;
  const std::uint32_t present = drives.logical_drives();
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    if ((present & (1u << (letter - 'A'))) == 0) continue;
    const DriveType type = drives.drive_type(letter);
    if (type == DriveType::Unknown || type == DriveType::NoRootDir || type == DriveType::Remote)
      continue;
    out.push_back(drives.root(letter));
  }
  return out;
}

std::vector<FoundBackup> list_backups(const std::optional<fs::path>& extra,
                                      const std::optional<fs::path>& backup_dir,
                                      const DriveSeam& drives) {
  QuietDriveErrors quiet;
  std::vector<fs::path> candidates;
  if (extra) candidates.push_back(resolve_backup_folder(*extra));
  if (backup_dir) candidates.push_back(resolve_backup_folder(*backup_dir));
  for (const fs::path& root : local_drive_roots(drives)) {
    candidates.push_back(root / std::string(backup_folder_name));
    candidates.push_back(root / std::string(legacy_folder_name));
  }
  std::vector<FoundBackup> found;
  for (const fs::path& c : candidates) {
    const std::string text = base::path_to_utf8_lossy(c);
    if (std::any_of(found.begin(), found.end(),
                    [&](const FoundBackup& f) { return winpath::equal(base::path_to_utf8_lossy(f.path), text); }))
      continue;
    auto manifest = read_backup_manifest(c);
    if (!manifest) continue;
    std::uint64_t filters = manifest->rack.slots.size();
    for (const auto& [name, mix] : manifest->rack.mixes) filters += mix.slots.size();
    found.push_back(FoundBackup{c, manifest->created_unix, filters, manifest->files.size()});
  }
  std::stable_sort(found.begin(), found.end(), [](const FoundBackup& a, const FoundBackup& b) {
    return a.created_unix > b.created_unix;
  });
  return found;
}

std::expected<RestoredBackup, std::string> restore_plugin_files(
    const fs::path& folder, const std::vector<InstalledPlugin>& installed,
    const std::function<void(std::string_view)>& event_log) {
  auto manifest = read_backup_manifest(folder);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // Every entry is checked before anything is probed or copied.
  if (auto checked = check_entries(manifest->files); !checked)
    return std::unexpected(std::move(checked.error()));

  // The copies to restore, each checked before the first is copied.
  std::vector<const BackupFile*> to_restore;
  for (const BackupFile& f : manifest->files) {
    if (exists_followed(f.orig)) continue;
    auto there = copy_to_restore(folder, f.rel);
    if (!there) return std::unexpected(std::move(there.error()));
    if (*there) to_restore.push_back(&f);
  }

  const fs::path filters = filters_folder();
  std::optional<fs::path> vst2_target;
  std::vector<Move> moves;
  for (const BackupFile* entry : to_restore) {
    const BackupFile& f = *entry;
    const fs::path source = folder / base::utf8_to_path_lossy(f.rel);
    fs::path into = filters;
    if (restores_as_vst2(f)) {
      if (!vst2_target) vst2_target = choose_vst2_target(vst2_folder(), filters);
      into = *vst2_target;
    }
    const fs::path target = into / base::utf8_to_path_lossy(*checked_orig_name(f));
    if (!exists_here(target)) {
      if (auto c = replace_with_copy(source, target); !c) return fail(c.error());
    }
    moves.push_back(Move{base::path_to_utf8_lossy(f.orig), target});
  }
  if (vst2_target) {
    const fs::path configured = vst2_folder();
    const bool same = winpath::equal(base::path_to_utf8_lossy(*vst2_target), base::path_to_utf8_lossy(configured));
    if (!same && !holds_vst2_files(configured)) {
      if (auto w = set_vst2_dir(base::path_to_utf8_lossy(*vst2_target)); !w)
        return std::unexpected(w.error().text());
    } else if (!same) {
      event_log(fmt::format("backup: VST2 plug-ins were restored into {}; the VST2 folder stays {}",
                            base::path_to_utf8_lossy(*vst2_target), base::path_to_utf8_lossy(configured)));
    }
  }

  StudioRack rack = std::move(manifest->rack);
  auto settle = [&](std::vector<RackSlot>& slots) {
    std::vector<bool> restored;
    for (RackSlot& s : slots) restored.push_back(repoint(s, moves));
    relink_leftovers(slots, restored, installed, event_log);
  };
  settle(rack.slots);
  for (auto& [name, mix] : rack.mixes) settle(mix.slots);
  return RestoredBackup{std::move(rack), page_settings_only(std::move(manifest->ui))};
}

}  // namespace quorvel::studio::backup
