// The scan records, the report line and the scan cache file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "quorvel/base/text.hpp"
#include "quorvel/rack/scan.hpp"
#include "quorvel/rack/scan_process.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace quorvel::rack {

namespace json = base::json;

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

std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  return base::wide_to_utf8_lossy(path.native());
#else
  return base::utf8_lossy(path.native());
#endif
}

std::filesystem::path path_from_text(std::string_view text) {
#ifdef _WIN32
  return std::filesystem::path(base::utf8_to_wide_lossy(text));
#else
  return std::filesystem::path(std::string(text));
#endif
}

json::Result<std::string> report_line(const ScanReport& report) {
  auto text = json::to_compact(report);
  if (!text) return text;
  std::string line;
  line.reserve(report_marker.size() + text->size() + 1);
  line.append(report_marker).append(*text).push_back('\n');
  return line;
}

std::optional<ScanReport> read_report_line(std::string_view output) {
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(report_marker)) continue;
    auto report = json::from_text<ScanReport>(line.substr(report_marker.size()));
    if (!report) return std::nullopt;
    return std::move(*report);
  }
  return std::nullopt;
}

ScanCache ScanCache::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  auto cache = json::from_text<ScanCache>(text);
  if (!cache) return {};
  return std::move(*cache);
}

namespace {

std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

// The system's code behind the last failed C library file call. On Windows errno holds a C
// library code that the system's message table does not know; the system's own code is kept
// in _doserrno.
int last_file_error() {
#ifdef _WIN32
  return static_cast<int>(_doserrno);
#else
  return errno;
#endif
}

}  // namespace

std::expected<void, std::string> ScanCache::save(const std::filesystem::path& file) const {
  std::error_code ec;
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
  }
  // Every key is the text of its report's path, so the report's own path check covers the keys.
  auto text = json::to_pretty(*this);
  if (!text) return std::unexpected(text.error().message);

  std::filesystem::path temp = file;
  temp.replace_extension(".tmp");
  std::lock_guard lock(save_mutex());
#ifdef _WIN32
  std::FILE* f = _wfopen(temp.c_str(), L"wb");
#else
  std::FILE* f = std::fopen(temp.c_str(), "wb");
#endif
  if (!f) return std::unexpected(os_error_text(last_file_error()));
  bool ok = std::fwrite(text->data(), 1, text->size(), f) == text->size() && std::fflush(f) == 0;
  int err = ok ? 0 : last_file_error();
#ifdef _WIN32
  if (ok && _commit(_fileno(f)) != 0) ok = false, err = last_file_error();
#else
  if (ok && fsync(fileno(f)) != 0) ok = false, err = last_file_error();
#endif
  if (std::fclose(f) != 0 && ok) ok = false, err = last_file_error();
  if (!ok) return std::unexpected(os_error_text(err));
  return replace_file(temp, file);
}

const ScanReport* ScanCache::fresh(const std::filesystem::path& path) const {
  auto it = reports.find(path_text(path));
  if (it == reports.end()) return nullptr;
  if (it->second.stamp != file_stamp(path)) return nullptr;
  return &it->second;
}

void ScanCache::store(ScanReport report) {
  std::string key = path_text(report.path);
  auto it = reports.find(key);
  if (it != reports.end()) reports.erase(it);  // the new spelling of the path becomes the key
  reports.emplace(std::move(key), std::move(report));
}

std::string lower_name(std::string_view name) {
  return base::to_lowercase(name);
}

std::vector<ScanCache::Pair> ScanCache::usable_plugins() const {
  std::vector<std::pair<std::string, Pair>> keyed;
  for (const auto& [key, report] : reports) {
    if (report.status != ScanStatus::ok || report.detail) continue;
    for (const PluginDesc& d : report.plugins) {
      if (d.usable) keyed.push_back({lower_name(d.class_info.name), {&report, &d}});
    }
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Pair> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(k.second);
  return out;
}

}  // namespace quorvel::rack
