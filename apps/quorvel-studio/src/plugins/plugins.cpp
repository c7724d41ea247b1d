// Plug-in folders, the installed list, the scan and the scanner child mode.
#include "quorvel/base/path_text.hpp"
#include "quorvel/studio/plugins/plugins.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "quorvel/base/json.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/base/winpath.hpp"
#include "quorvel/brand/brand.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/event_log.hpp"
#include "quorvel/studio/core/stored_file.hpp"
#include "quorvel/studio/records/session_status.hpp"

namespace quorvel::studio {

namespace fs = std::filesystem;
namespace json = base::json;
namespace winpath = base::winpath;

// These names are also stored in InstalledPlugin::kind, and installed_plugins compares that field
// with "VST2" to choose a folder list, so both must change together.
std::string_view plugin_kind_name(PluginKind kind) {
  return kind == PluginKind::Vst2 ? "VST2" : "VST3";
}

// The record is built on the first call and shared by later ones.
const json::Record& InstalledPlugin::json_record() {
  static const json::Record r = json::record<InstalledPlugin>(
      "InstalledPlugin", {
                             json::field<&InstalledPlugin::path>("path"),
                             json::field<&InstalledPlugin::cid>("cid"),
                             json::field<&InstalledPlugin::name>("name"),
                             json::field<&InstalledPlugin::vendor>("vendor"),
                             json::field<&InstalledPlugin::file>("file"),
                             json::field<&InstalledPlugin::kind>("kind"),
                         });
  return r;
}

namespace {

std::string_view legacy_extension(PluginKind kind) {
  return kind == PluginKind::Vst2 ? rack::vst2_extension : std::string_view("vst3");
}

// The system's message with the path it concerns in front.
OsError naming(const fs::path& path, OsError e) {
  e.message = base::path_to_utf8_lossy(path) + ": " + e.message;
  return e;
}

// Creates the folder of one kind and fills it from the legacy folder. The copying is tied to
// creating the folder: one that already exists ends the work at once, so a plug-in the user
// deletes later is not brought back at the next start.
std::expected<void, OsError> prepare_kind(PluginKind kind, const fs::path& folder,
                                          const fs::path& legacy) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  if (auto made = create_folders(folder); !made)
    return std::unexpected(naming(folder, made.error()));
  // Nothing of another user is copied: a legacy folder that is a link or not the user's own is
  // refused whole, and so is each such entry in it.
  if (auto why = base::os::foreign_entry(legacy)) return std::unexpected(OsError{0, *why});
  // Only the first refusal is kept. The loop goes on so that the other files are still copied, and
  // the refusal is returned at the end; a failed copy, by contrast, stops the loop at once.
  std::optional<OsError> refused;
  fs::directory_iterator it(legacy, ec);
  // A legacy folder that can't be opened, for example because there is none, means there is
  // nothing to copy and is no error.
  if (ec) return {};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    if (!rack::has_extension(entry, legacy_extension(kind))) continue;
    if (auto why = base::os::foreign_entry(entry)) {
      if (!refused) refused = OsError{0, *why + "; it was not copied"};
      continue;
    }
    std::error_code st_ec;
    // symlink_status looks at the entry itself and not at a link's target, so links are passed
    // over, as are directories.
    fs::file_status st = fs::symlink_status(entry, st_ec);
    if (st_ec || !fs::is_regular_file(st)) continue;
    std::error_code copy_ec;
    fs::copy_file(entry, folder / entry.filename(), fs::copy_options::overwrite_existing, copy_ec);
    if (copy_ec) return std::unexpected(naming(entry, OsError::from(copy_ec)));
  }
  if (refused) return std::unexpected(std::move(*refused));
  return {};
}

// The names of `path` below `folder` when `folder` is a whole-component prefix of it.
std::optional<std::vector<std::string>> names_below(const std::string& path,
                                                    const std::string& folder) {
  // Walks up from the path one name at a time until it meets the folder, so the names come out
  // last first and are reversed. C:\A\V\b.vst3 below C:\A collects b.vst3, then V, and returns V,
  // b.vst3. Comparing whole parents keeps C:\AB\x from counting as below C:\A.
  std::vector<std::string> names;
  std::string_view at = path;
  for (;;) {
    auto name = winpath::file_name(at);
    auto up = winpath::parent(at);
    if (!name || !up) return std::nullopt;
    names.emplace_back(*name);
    at = *up;
    // The top was reached without meeting the folder.
    if (at.empty()) return std::nullopt;
    if (winpath::equal(at, folder)) break;
  }
  std::reverse(names.begin(), names.end());
  return names;
}

bool under(const fs::path& path, const fs::path& folder) {
  return names_below(base::path_to_utf8_lossy(path), base::path_to_utf8_lossy(folder)).has_value();
}

}  // namespace

// Both kinds draw on the same legacy folder, each taking only files with its own extension. VST3
// goes first, and an error there returns before VST2 is tried.
std::expected<void, OsError> prepare_plugin_folders(const fs::path& vst3_default,
                                                    const fs::path& vst2_default,
                                                    const fs::path& legacy) {
  if (auto r = prepare_kind(PluginKind::Vst3, vst3_default, legacy); !r) return r;
  return prepare_kind(PluginKind::Vst2, vst2_default, legacy);
}

std::expected<void, OsError> prepare_plugin_folders() {
  return prepare_plugin_folders(default_plugin_folder(false), default_plugin_folder(true),
                                app_data_dir() / "Filters");
}

std::expected<void, std::string> prepare_plugin_folders_text() {
  if (auto done = prepare_plugin_folders(); !done) return std::unexpected(done.error().text());
  return {};
}

// A failure is only logged, so the job has no result for a caller to check. The two functions are
// passed in, which lets it run without the real folders or log.
void plugin_folder_job(const std::function<std::expected<void, std::string>()>& prepare,
                       const std::function<void(std::string_view)>& log) {
  if (auto done = prepare(); !done) log("filter folders: " + done.error());
}

void plugin_folder_job() {
  plugin_folder_job(prepare_plugin_folders_text,
                    [](std::string_view text) { append_event_log(text); });
}

// The configured folder must stay first: installed_plugin_row searches in this order, and
// installed_plugins takes the front entry as the configured one. When both paths are equal the
// folder is listed once.
std::vector<fs::path> plugin_folders(const fs::path& configured, const fs::path& default_folder) {
  if (winpath::equal(base::path_to_utf8_lossy(configured), base::path_to_utf8_lossy(default_folder))) {
    return {configured};
  }
  return {configured, default_folder};
}

std::vector<fs::path> plugin_folders(PluginKind kind) {
  bool vst2 = kind == PluginKind::Vst2;
  return plugin_folders(vst2 ? vst2_folder() : filters_folder(), default_plugin_folder(vst2));
}

// Makes the list row for one scanned class, or nothing when its file lies outside the folders of
// its kind or is no longer on disk. The cache can therefore hold more than the list shows.
std::optional<InstalledPlugin> installed_plugin_row(const rack::ScanReport& report,
                                                    const rack::PluginDesc& desc,
                                                    const PluginFolderLists& folders) {
  // The kind comes from the class's subcategories and not from the file extension; anything not
  // marked "VST2" counts as VST3.
  PluginKind kind = desc.class_info.subcategories.find("VST2") != std::string::npos
                        ? PluginKind::Vst2
                        : PluginKind::Vst3;
  std::string path = base::path_to_utf8_lossy(report.path);
  std::optional<std::vector<std::string>> names;
  for (const fs::path& folder : folders.of(kind)) {
    names = names_below(path, base::path_to_utf8_lossy(folder));
    // The first folder that holds the file decides the relative name shown, even if a later one
    // holds it too.
    if (names) break;
  }
  if (!names) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(fs::status(report.path, ec)) || ec) return std::nullopt;
  std::string file;
  // Joins the names into a path relative to the folder: V and b.vst3 become V\b.vst3 on Windows.
  for (const std::string& n : *names) {
    if (!file.empty()) file.push_back(static_cast<char>(fs::path::preferred_separator));
    file += n;
  }
  // The class's own vendor is shown where it has one (a factory can hold classes of several
  // vendors, and a class described only in UTF-16 names its vendor there alone); the file's
  // otherwise.
  const std::string& vendor =
      desc.class_info.vendor.empty() ? report.vendor : desc.class_info.vendor;
  return InstalledPlugin{report.path, desc.class_info.cid, desc.class_info.name,
                         vendor,      std::move(file),     std::string(plugin_kind_name(kind))};
}

// Keeps one row for each class id and returns the rows by name. Where a class is installed twice,
// the copy in the configured folder wins over one in the default folder.
std::vector<InstalledPlugin> installed_plugins(const rack::ScanCache& cache,
                                               const PluginFolderLists& folders) {
  std::vector<InstalledPlugin> rows;
  for (const auto& [report, desc] : cache.usable_plugins()) {
    if (auto row = installed_plugin_row(*report, *desc, folders)) rows.push_back(std::move(*row));
  }
  auto by_name = [](const InstalledPlugin& a, const InstalledPlugin& b) {
    return rack::lower_name(a.name) < rack::lower_name(b.name);
  };
  // This order survives as the tie-break of the next stable sort: of two copies equal in class id
  // and folder rank, the one whose name sorts first is kept.
  std::stable_sort(rows.begin(), rows.end(), by_name);
  auto configured = [&](const InstalledPlugin& r) {
    const auto& list = folders.of(r.kind == "VST2" ? PluginKind::Vst2 : PluginKind::Vst3);
    // The front of the list is the configured folder, and an empty list makes no row count as
    // configured.
    return !list.empty() && under(r.path, list.front());
  };
  // Brings equal class ids together with the configured copy in front. If X is in both folders,
  // the rows become X (configured), X (default), and the erase below drops the second.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const InstalledPlugin& a, const InstalledPlugin& b) {
                     if (a.cid != b.cid) return a.cid < b.cid;
                     return configured(a) && !configured(b);
                   });
  // std::unique drops only neighbours that are equal and keeps the first of them, so it relies on
  // the sort just above.
  rows.erase(std::unique(
                 rows.begin(), rows.end(),
                 [](const InstalledPlugin& a, const InstalledPlugin& b) { return a.cid == b.cid; }),
             rows.end());
  // Sorting by class id broke the name order, so it is restored here; rows with equal names stay
  // in class id order.
  std::stable_sort(rows.begin(), rows.end(), by_name);
  return rows;
}

std::vector<InstalledPlugin> installed_plugins() {
  // The order here is VST3, then VST2, the reverse of the enum test used elsewhere in these
  // functions.
  PluginFolderLists folders{plugin_folders(PluginKind::Vst3), plugin_folders(PluginKind::Vst2)};
  return installed_plugins(rack::ScanCache::load(scan_cache_path()), folders);
}

// Uses the same cache path and folder lists as installed_plugins, so what a scan stores is what
// the list then reads.
std::expected<rack::ScanSummary, std::string> scan_plugin_library(bool rescan) {
  rack::ScanOptions options;
  options.cache_path = scan_cache_path();
  options.vst3_folders = plugin_folders(PluginKind::Vst3);
  options.vst2_folders = plugin_folders(PluginKind::Vst2);
  options.rescan = rescan;
  // The result is dropped on purpose: failing to keep the damaged cache does not stop the scan.
  options.on_damaged_cache = [](const fs::path& file) { (void)keep_bad_file_aside(file); };
  return rack::scan_plugin_library(options);
}

// The exit code is 0 whatever the scan finds, so it says nothing about the plug-in; scan_one_child
// is handed stdout and stderr for its output.
int run_scanner_child(std::string_view path) {
  rack::scan_one_child(path, brand::brand().product.name, stdout, stderr);
  return 0;
}

}  // namespace quorvel::studio
