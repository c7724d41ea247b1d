// The scan records, the report line and the scan cache file.
#include <algorithm>
#include <mutex>
#include <optional>

#include "quorvel/base/files.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/rack/scan.hpp"
#include "quorvel/rack/scan_process.hpp"

namespace quorvel::rack {

namespace json = base::json;

// Maps the scan records to JSON, carries one report from the scanner child to its parent as a
// marked line, and keeps all reports in a cache file. The json_record functions name the keys,
// which both the report line and the cache file use. report_line and read_report_line are the two
// ends of the pipe format and must change together. In the cache, load fills the reports, fresh
// looks one up by path and stamp, store replaces one and save writes them all back. Reports are
// found by the text that key makes of a path, so lookups and insertions must both go through it.
const json::Record& json_record(const ClassInfo*) {
  static const json::Record r = json::record<ClassInfo>(
      "ClassInfo", {
                       json::field<&ClassInfo::cid>("cid"),
                       json::field<&ClassInfo::name>("name"),
                       json::field<&ClassInfo::category>("category"),
                       json::field<&ClassInfo::subcategories>("subcategories"),
                       json::field<&ClassInfo::vendor>("vendor"),
                       json::field<&ClassInfo::version>("version"),
                       json::field<&ClassInfo::sdk_version>("sdk_version"),
                   });
  return r;
}

// Built once, on the first call, and shared after that. class_info is written under the key
// "class"; renaming a key changes what existing cache files mean.
const json::Record& PluginDesc::json_record() {
  static const json::Record r = json::record<PluginDesc>(
      "PluginDesc", {
                        json::field<&PluginDesc::class_info>("class"),
                        json::field<&PluginDesc::usable>("usable"),
                        json::field<&PluginDesc::error>("error"),
                        json::field<&PluginDesc::main_in>("main_in"),
                        json::field<&PluginDesc::main_out>("main_out"),
                        json::field<&PluginDesc::extra_in_buses>("extra_in_buses"),
                        json::field<&PluginDesc::params>("params"),
                        json::field<&PluginDesc::has_bypass_param>("has_bypass_param"),
                        json::field<&PluginDesc::latency_samples>("latency_samples"),
                        json::field<&PluginDesc::probe_block_us>("probe_block_us"),
                    });
  return r;
}

const json::Record& ScanReport::json_record() {
  static const json::Record r =
      json::record<ScanReport>("ScanReport", {
                                                 json::field<&ScanReport::path>("path"),
                                                 json::field<&ScanReport::stamp>("stamp"),
                                                 json::field<&ScanReport::status>("status"),
                                                 json::field<&ScanReport::detail>("detail"),
                                                 json::field<&ScanReport::vendor>("vendor"),
                                                 json::field<&ScanReport::plugins>("plugins"),
                                                 json::field<&ScanReport::scan_ms>("scan_ms"),
                                             });
  return r;
}

const json::Record& ScanCache::json_record() {
  static const json::Record r =
      json::record<ScanCache>("ScanCache", {
                                               json::field<&ScanCache::reports>("reports"),
                                           });
  return r;
}

// The marker, the compact JSON and a line feed. The JSON must stay on one line, because the reader
// cuts the output at line feeds.
json::Result<std::string> report_line(const ScanReport& report) {
  auto text = json::to_compact(report);
  if (!text) return text;
  std::string line;
  line.reserve(report_marker.size() + text->size() + 1);
  line.append(report_marker).append(*text).push_back('\n');
  return line;
}

// Finds the report among whatever else the child or a plug-in printed. The first line that starts
// with the marker decides: if its JSON cannot be read, later lines are not tried.
std::optional<ScanReport> read_report_line(std::string_view output) {
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // For "abc\nxyz" the line is "abc" and "xyz" remains. A last line without a line feed is still
    // examined, and the empty rest then ends the loop.
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    // Accepts a line whose feed was written as a carriage return and a line feed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(report_marker)) continue;
    auto report = json::from_text<ScanReport>(line.substr(report_marker.size()));
    if (!report) return std::nullopt;
    return std::move(*report);
  }
  return std::nullopt;
}

// Returns an empty cache in every failure case, so a scan can go on without one. damaged may be
// null; it is cleared first and set only when the file could not be read or parsed.
ScanCache ScanCache::load(const std::filesystem::path& file, bool* damaged) {
  if (damaged != nullptr) *damaged = false;
  // Never through a link, never waiting on a pipe; a folder in the file's place is no error.
  auto read = base::os::read_regular_file(file);
  // The read worked but there was no file to read, as on a first scan: an empty cache, not a
  // damaged one.
  if (read && !*read) return {};
  std::optional<ScanCache> cache;
  if (read) {
    if (auto parsed = json::from_text<ScanCache>(**read)) cache = std::move(*parsed);
  }
  if (!cache) {
    if (damaged != nullptr) *damaged = true;
    return {};
  }
  return std::move(*cache);
}

namespace {

// One lock for all saves in this process, whichever cache object they come from.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::expected<void, std::string> ScanCache::save(const std::filesystem::path& file) const {
  // A bare file name has no parent folder to create.
  if (file.has_parent_path()) {
    if (auto made = base::create_folders(file.parent_path()); !made)
      return std::unexpected(made.error().message);
  }
  // Every key is valid Unicode (the text of its report's path, or that text escaped), and so is
  // every report's path.
  auto text = json::to_pretty(*this);
  // The text is made before the lock is taken, so a cache that cannot be serialized leaves the
  // file untouched.
  if (!text) return std::unexpected(text.error().message);
  std::lock_guard lock(save_mutex());
  if (auto written = base::replace_file_contents(file, *text); !written)
    return std::unexpected(written.error().message);
  return {};
}

std::string ScanCache::key(const std::filesystem::path& path) {
  return base::path_to_utf8_escaped(path);
}

// Null means that the file has to be scanned: it is unknown, or its stamp differs in either
// direction, so an older file put back counts as changed too. The pointer leads into reports and
// is dead once store replaces that entry.
const ScanReport* ScanCache::fresh(const std::filesystem::path& path) const {
  auto it = reports.find(key(path));
  if (it == reports.end()) return nullptr;
  if (it->second.stamp != file_stamp(path)) return nullptr;
  return &it->second;
}

void ScanCache::store(ScanReport report) {
  // Taken before the path is rewritten below, since the rewritten path could give a different key.
  std::string stored = key(report.path);
  // A path that is not valid Unicode cannot be written to the file: the report names it by its
  // text with U+FFFD for each ill-formed part, and is found again by its key, which no other path
  // has. Such a report describes no plug-in (no scanner child is started for its path).
  if (!base::path_to_utf8(report.path))
    report.path = base::utf8_to_path_lossy(base::path_to_utf8_lossy(report.path));
  auto it = reports.find(stored);
  // emplace leaves an existing entry as it is, so without this the old report would win.
  if (it != reports.end()) reports.erase(it);  // the new spelling of the path becomes the key
  reports.emplace(std::move(stored), std::move(report));
}

std::string lower_name(std::string_view name) {
  return base::to_lowercase(name);
}

// Lists the usable plug-ins of all reports by name, ignoring case. The pairs point into reports,
// so they hold only while the cache lives and its entries stay unchanged.
std::vector<ScanCache::Pair> ScanCache::usable_plugins() const {
  std::vector<std::pair<std::string, Pair>> keyed;
  for (const auto& [key, report] : reports) {
    // An ok status is not enough: a detail marks a report with a reservation, such as a scanner
    // that exited with an error after reporting.
    if (report.status != ScanStatus::ok || report.detail) continue;
    for (const PluginDesc& d : report.plugins) {
      if (d.usable) keyed.push_back({lower_name(d.class_info.name), {&report, &d}});
    }
  }
  // Plug-ins whose lowered names are equal keep the order in which the reports were walked.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Pair> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(k.second);
  return out;
}

}  // namespace quorvel::rack
