/*
 * Applies a cloud filter to the session's rack, undoes it, and picks a first filter for an empty
 * rack. Applying verifies and matches everything before it touches the rack, saves the current
 * rack as a snapshot, replaces the rack and then notes the filter in use. Undo reads the newest
 * usable snapshot back and removes it, so snapshots work as a stack ordered by file name. Fetching
 * downloads plugins first, since a filter can be applied only when its plugins are installed. A
 * marker file keeps the automatic first filter from being offered again.
 */
#include "quorvel/studio/cloud/filters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "quorvel/base/files.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/studio/cloud/features.hpp"
#include "quorvel/studio/core/stored_file.hpp"
#include "quorvel/studio/plugins/eq_preset.hpp"
#include "quorvel/studio/session/session.hpp"

namespace quorvel::studio::cloud {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr std::string_view log_target = "quorvel_studio::cloud";
constexpr std::string_view snapshot_suffix = ".json";
// How many seconds past the newest snapshot a new one may look for a free name.
constexpr int snapshot_name_tries = 1000;

// The id becomes part of a request path, so just ASCII letters, digits, "-" and "_" pass; a "/",
// "?" or "%" could change which address is asked.
bool valid_filter_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// The seconds of a snapshot name ("rack-before-vesko-" digits ".json"), or none.
std::optional<std::uint64_t> snapshot_seconds(std::string_view name) {
  if (!name.starts_with(undo_snapshot_prefix) || !name.ends_with(snapshot_suffix)) return {};
  const std::string_view digits =
      name.substr(undo_snapshot_prefix.size(),
                  name.size() - undo_snapshot_prefix.size() - snapshot_suffix.size());
  // Nineteen digits at most, because the largest such number, just under 10^19, still fits in 64
  // bits and the loop below cannot overflow.
  if (digits.empty() || digits.size() > 19) return {};
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The snapshots of the studio folder, newest first.
std::vector<fs::path> undo_snapshots(const fs::path& studio_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(studio_dir, ec);
  // A folder that cannot be opened or read further ends the loop; the snapshots found up to then
  // are still returned.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_regular_file follows links, so the link test is needed as well to leave out a link to a
    // regular file.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (snapshot_seconds(base::path_to_utf8_lossy(it->path().filename())))
      out.push_back(it->path());
  }
  // Comparing names as text gives the order of time because undo_snapshot_name pads the seconds
  // with zeros to 12 digits.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return base::path_to_utf8_lossy(a.filename()) > base::path_to_utf8_lossy(b.filename());
  });
  return out;
}

// Writes the rack under a snapshot name of its own: the current second, or the second after the
// newest snapshot when that is not earlier, so that the greatest name stays the newest; a name
// is taken by creating its file, so two applications never share one.
std::expected<void, std::string> write_undo_snapshot(const fs::path& studio_dir,
                                                     const StudioRack& rack,
                                                     std::uint64_t now_seconds) {
  if (auto made = create_folders(studio_dir); !made) return std::unexpected(made.error().message);
  std::uint64_t seconds = now_seconds;
  // Covers a clock that was set back and two snapshots within one second: with the newest at
  // 1700000005 and the clock at 1700000003, the new one starts at 1700000006.
  if (auto newest = find_undo_snapshot(studio_dir)) {
    if (auto s = snapshot_seconds(base::path_to_utf8_lossy(newest->filename())); s && *s >= seconds)
      seconds = *s + 1;
  }
  auto taken = take_free_stamp(seconds, snapshot_name_tries, [&](std::uint64_t s) {
    // Creates the file empty to claim the name; the rack is written over it below.
    return base::os::write_new_file(studio_dir / undo_snapshot_name(s), "");
  });
  if (!taken) return std::unexpected(taken.error().message);
  // No free name within the allowed tries, which is reported as "file exists".
  if (!*taken) return std::unexpected(OsError::from_errno(EEXIST).message);
  const fs::path path = studio_dir / undo_snapshot_name(**taken);
  if (auto written = base::write_json_atomic(path, rack); !written) {
    std::error_code ec;
    // Removes the claimed file, which would otherwise be the newest snapshot without holding a
    // usable rack.
    fs::remove(path, ec);
    return std::unexpected(written.error().message);
  }
  return {};
}

// Removes a snapshot that could not be used from the candidates by giving it the suffix ".bad".
bool set_aside(const fs::path& snapshot) {
  // The new suffix takes the name out of the pattern that snapshot_seconds accepts, so the next
  // search passes over it.
  auto bad = set_bad_candidate_aside(snapshot);
  if (!bad) return false;
  base::log::warn(log_target, "undo snapshot {} set aside",
                  base::path_to_utf8_lossy(bad->filename()));
  return true;
}

// Shared by all fetches of this process, whichever client or session they use.
std::mutex& first_filter_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

// Builds rack slots from a filter's configuration: path, class id, name and vendor come from the
// installed plugin, while bypass, state and quick settings come from the filter. All or nothing:
// the first slot without an installed plugin fails the whole match, so a filter is not applied in
// part.
std::expected<std::vector<RackSlot>, std::string> match_config_slots(
    std::span<const ConfigSlot> slots, std::span<const InstalledPlugin> installed) {
  std::vector<RackSlot> out;
  for (const ConfigSlot& slot : slots) {
    auto found = std::find_if(installed.begin(), installed.end(), [&](const InstalledPlugin& p) {
      return same_class_id(p.cid, slot.cid);
    });
    if (found == installed.end()) return std::unexpected("missing: " + slot.name);
    out.push_back(RackSlot{found->path, found->cid, found->name, found->vendor, slot.bypass,
                           slot.state_b64, slot.quick});
  }
  return out;
}

std::string undo_snapshot_name(std::uint64_t unix_seconds) {
  // Second 1700000000 becomes "rack-before-vesko-001700000000.json". The padding is what lets
  // names be sorted as text.
  return fmt::format("{}{:012}{}", undo_snapshot_prefix, unix_seconds, snapshot_suffix);
}

std::optional<fs::path> find_undo_snapshot(const fs::path& studio_dir) {
  auto all = undo_snapshots(studio_dir);
  if (all.empty()) return std::nullopt;
  return all.front();
}

// Writes the record of the filter in use, or removes it when none is given. Failures are logged
// and not returned, because the rack has already been changed when the callers get here. Removing
// a record that does not exist is no error.
void write_applied_filter(const fs::path& studio_dir, const std::optional<Applied>& applied) {
  const fs::path path = studio_dir / applied_file_name;
  std::string failure;
  if (applied) {
    if (auto written = base::write_json_atomic(path, *applied); !written)
      failure = written.error().message;
  } else {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) failure = OsError::from(ec).message;
  }
  if (!failure.empty()) base::log::warn(log_target, "VESKO filter in use not noted: {}", failure);
}

// Everything that can be refused from the answer alone is checked before the rack is read, so an
// unknown id, a bad answer or a missing plugin leaves rack and folder untouched. The order after
// that matters: snapshot, then replacement, then the record of the filter in use.
std::expected<void, std::string> apply_cloud_filter(const CloudClient& client, Session& session,
                                                    std::string_view id,
                                                    const FilterServices& services) {
  const std::vector<InstalledPlugin> installed = services.installed_plugins();
  if (!valid_filter_id(id)) return std::unexpected(std::string(filter_not_found_text));
  auto payload = client.get_signed("/v1/filters/" + std::string(id), "filter");
  if (!payload) return std::unexpected(std::move(payload.error()));
  const json::Value* answered_id = payload->find("id");
  // The signature covers the payload but not the address asked for, so the id inside must be
  // compared too; otherwise the signed answer for another filter would be accepted.
  if (!payload->is_object() || !answered_id || !answered_id->is_string() ||
      answered_id->as_string() != id)
    return std::unexpected(std::string(bad_answer_text));
  auto filter = read_filter_answer(*payload);
  if (!filter) return std::unexpected(std::move(filter.error()));
  auto slots = match_config_slots(filter->config.slots, installed);
  if (!slots) return std::unexpected(std::move(slots.error()));

  auto rack = session.rack_snapshot(*services.clock);
  if (!rack) return std::unexpected(std::move(rack.error()));
  // Must succeed before the rack is replaced: a filter that could not be undone is not applied.
  if (auto kept = write_undo_snapshot(client.studio_dir, *rack, services.clock->unix_ms() / 1000);
      !kept)
    return std::unexpected(std::move(kept.error()));
  if (services.documents_folder) {
    // Called before the slots are moved into the new rack, as they are left empty afterwards.
    // Without a documents folder the step is skipped and the filter is still applied.
    if (auto documents = services.documents_folder()) write_eq_preset(*slots, *documents);
  }

  // Starts from the rack just read, so whatever is not a slot or a focus setting, the mixes for
  // instance, stays as the user had it.
  StudioRack next = std::move(*rack);
  next.slots = std::move(*slots);
  // A filter without focus settings leaves the current ones alone.
  if (const auto& focus = filter->config.focus) {
    next.ai_focus = focus->on;
    next.ai_focus_amount = std::clamp(focus->amount, 0.0f, 1.0f);
  }
  if (auto replaced = session.replace_rack(std::move(next), *services.clock); !replaced)
    return std::unexpected(std::move(replaced.error()));
  write_applied_filter(client.studio_dir, Applied{std::string(id), filter->version});
  return {};
}

// Restores the slots and focus from the newest readable snapshot and keeps the rest of the live
// rack, so changes made elsewhere since the filter was applied are not lost.
std::expected<void, std::string> undo_cloud_filter(const CloudClient& client, Session& session,
                                                   const FilterServices& services) {
  auto snapshot = find_undo_snapshot(client.studio_dir);
  if (!snapshot) return std::unexpected(std::string(nothing_to_undo_text));
  // Read before the loop, so a session that cannot give its rack stops the undo before any
  // snapshot is renamed.
  auto live = session.rack_snapshot(*services.clock);
  if (!live) return std::unexpected(std::move(live.error()));

  std::optional<StudioRack> kept;
  while (!kept) {
    std::string failure;
    auto content = base::os::read_regular_file(*snapshot);
    if (!content) {
      failure = content.error().message;
    } else if (!*content) {
      // The file was listed a moment ago but is gone now; it is treated like any other unusable
      // snapshot.
      failure = OsError::from_errno(ENOENT).message;
    } else if (auto read = StudioRack::from_json(**content); !read) {
      failure = read.error().text();
    } else {
      kept = std::move(*read);
      break;
    }
    // An unusable snapshot is set aside and the next one tried; one that cannot be set aside
    // is reported as it is.
    if (!set_aside(*snapshot)) return std::unexpected(failure);
    // Searches again after the rename, which yields the next older snapshot. The variable has to
    // name the one that is restored, since that file is removed at the end.
    snapshot = find_undo_snapshot(client.studio_dir);
    if (!snapshot) return std::unexpected(std::string(nothing_to_undo_text));
  }

  StudioRack restored = std::move(*live);
  restored.slots = std::move(kept->slots);
  restored.ai_focus = kept->ai_focus;
  restored.ai_focus_amount = kept->ai_focus_amount;
  if (auto replaced = session.replace_rack(std::move(restored), *services.clock); !replaced)
    return std::unexpected(std::move(replaced.error()));
  // No cloud filter counts as applied after an undo, even when the restored rack itself came from
  // an earlier one.
  write_applied_filter(client.studio_dir, std::nullopt);
  // The rack is back; a snapshot that stays would only be undone a second time.
  std::error_code ec;
  // fs::remove returns false without an error when the file is already gone, so both results are
  // tested. The undo still counts as done; a failure here is just logged.
  if (!fs::remove(*snapshot, ec) || ec)
    base::log::warn(log_target, "undo snapshot {} not removed: {}",
                    base::path_to_utf8_lossy(snapshot->filename()),
                    ec ? OsError::from(ec).message : OsError::from_errno(ENOENT).message);
  return {};
}

// Notes that the first-filter step is settled. A failure goes unreported, and the next fetch then
// goes through the checks again.
void mark_first_filter(const fs::path& studio_dir) {
  if (!create_folders(studio_dir)) return;
  (void)base::replace_file_contents(studio_dir / first_filter_marker, "");
}

// Downloads the plugins, rescans if needed and, once per studio folder, applies the first catalog
// filter whose plugins are all installed. The answer carries the number of downloaded files, and
// the filter's name when one was applied.
std::expected<FetchAnswer, std::string> fetch_cloud_filters(const CloudClient& client,
                                                            Session& session,
                                                            const FetchServices& services) {
  const PluginDownloads downloads = services.plugin_downloads();
  if (auto ready = downloads.prepare_plugin_folders(); !ready)
    return std::unexpected(ready.error().message);
  auto files = download_plugins(client, downloads);
  // Scans after a failed download too, since some plugins may have arrived before the failure.
  // With nothing new the scan is skipped.
  if (!files || *files > 0) {
    if (auto scanned = services.scan_plugins(false); !scanned)
      return std::unexpected(std::move(scanned.error()));
  }
  if (!files) return std::unexpected(std::move(files.error()));
  FetchAnswer answer{*files, std::nullopt};

  // Held from the marker check to the end, so two fetches at once in this process cannot both find
  // no marker and apply a filter twice.
  std::lock_guard lock(first_filter_lock());
  const fs::path marker = client.studio_dir / first_filter_marker;
  std::error_code ec;
  // Uses symlink_status so that a marker that is a dangling link still counts as present.
  if (fs::exists(fs::symlink_status(marker, ec))) return answer;
  auto rack = session.rack_snapshot(*services.clock);
  if (!rack) return std::unexpected(std::move(rack.error()));
  // A rack that already has slots is the user's own. Marking it now also means that emptying it
  // later does not bring in a filter unasked.
  if (!rack->slots.empty()) {
    mark_first_filter(client.studio_dir);
    return answer;
  }
  const std::vector<InstalledPlugin> installed = services.installed_plugins();
  auto catalog = fetch_catalog(client, installed);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  auto first = std::find_if(catalog->begin(), catalog->end(),
                            [](const CatalogFilter& f) { return f.missing.empty(); });
  // No marker is written here, so a later fetch tries again once the catalog or the installed
  // plugins have changed.
  if (first == catalog->end()) return answer;
  if (auto applied = apply_cloud_filter(client, session, first->id, services); !applied)
    return std::unexpected(std::move(applied.error()));
  // Written only after the filter was applied; an error above returns first and leaves the step
  // open for the next fetch.
  mark_first_filter(client.studio_dir);
  answer.applied = first->name;
  return answer;
}

}  // namespace quorvel::studio::cloud
