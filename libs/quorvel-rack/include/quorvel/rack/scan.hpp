#pragma once
// Plug-in scanning: the records of a probe, the scan cache, the discovery of plug-in files, the
// probe that a scanner child runs, and the scan that runs one child per stale file.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvel/base/json_error.hpp"
#include "quorvel/base/json_fwd.hpp"
#include "quorvel/base/winpath.hpp"
#include "quorvel/rack/module.hpp"

namespace quorvel::rack {

// ---------------------------------------------------------------------------------------------
// Records.

const base::json::Record& json_record(const ClassInfo*);

enum class ScanStatus : std::uint8_t { ok, load_failed, crashed, timed_out };
inline constexpr std::array<std::string_view, 4> scan_status_names{"ok", "load_failed", "crashed",
                                                                   "timed_out"};
constexpr std::span<const std::string_view> json_enum_names(ScanStatus) {
  return scan_status_names;
}

struct PluginDesc {
  ClassInfo class_info;  // key "class"
  bool usable = false;
  std::optional<std::string> error;
  std::uint64_t main_in = 0;
  std::uint64_t main_out = 0;
  std::uint64_t extra_in_buses = 0;
  std::uint64_t params = 0;
  bool has_bypass_param = false;
  std::uint32_t latency_samples = 0;
  double probe_block_us = 0.0;

  static const base::json::Record& json_record();
  friend bool operator==(const PluginDesc&, const PluginDesc&) = default;
};

struct ScanReport {
  std::filesystem::path path;
  std::uint64_t stamp = 0;
  ScanStatus status = ScanStatus::ok;
  std::optional<std::string> detail;
  std::string vendor;
  std::vector<PluginDesc> plugins;
  std::uint64_t scan_ms = 0;

  static const base::json::Record& json_record();
  friend bool operator==(const ScanReport&, const ScanReport&) = default;
};

// ---------------------------------------------------------------------------------------------
// The report line of a scanner child.

inline constexpr std::string_view report_marker = "QUORVEL-SCAN-REPORT:";

// "QUORVEL-SCAN-REPORT:" + compact JSON + "\n", or the serialisation error's text.
base::json::Result<std::string> report_line(const ScanReport& report);
// The first line of `output` that begins with the marker, read as a report; nothing when there
// is none or that line does not read.
std::optional<ScanReport> read_report_line(std::string_view output);

// ---------------------------------------------------------------------------------------------
// The scan cache: plug-in path to its last report, keyed by Windows path equality.

struct ScanCache {
  using Map =
      std::unordered_map<std::string, ScanReport, base::winpath::Hash, base::winpath::Equal>;
  Map reports;

  static const base::json::Record& json_record();

  // The key of a path's report: the path's text, or for a path that is not valid Unicode the text
  // that keeps it apart from every other path, its ill-formed parts escaped after a U+0000
  // (base::path_to_utf8_escaped), so that a file whose name only its shown text tells apart from
  // another keeps a report of its own.
  static std::string key(const std::filesystem::path& path);

  // A missing, unreadable or invalid file gives an empty cache; `damaged`, when given, says
  // whether something stood in the file's place that could not be read as a cache.
  static ScanCache load(const std::filesystem::path& file, bool* damaged = nullptr);
  // Writes a fresh temporary file beside `file`, flushed, then renames it over `file`. Saves
  // within this process are serialised. The error is the system's text.
  std::expected<void, std::string> save(const std::filesystem::path& file) const;
  // The stored report of `path` when its stamp equals the file's stamp now.
  const ScanReport* fresh(const std::filesystem::path& path) const;
  // Stores `report` under its own path's key, replacing the report of an equal path. The report
  // of a path that is not valid Unicode names it by its text with U+FFFD, so that every stored
  // report can be saved; its key still tells it apart.
  void store(ScanReport report);

  using Pair = std::pair<const ScanReport*, const PluginDesc*>;
  // The usable classes, ordered by lower-cased class name (stable). Only reports that ended
  // cleanly count: status ok and no detail (a child that crashed after reporting is not offered).
  std::vector<Pair> usable_plugins() const;
};

// Unicode lower case of a UTF-8 text (full case mapping), for the name orders.
std::string lower_name(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Discovery.

// The extension of VST2 plug-in files on this platform (compared without ASCII case).
#ifdef _WIN32
inline constexpr std::string_view vst2_extension = "dll";
#else
inline constexpr std::string_view vst2_extension = "so";
#endif
// True when the last name of `path` has the extension `ext` (lower-case ASCII): the text after
// the last dot, a dot that begins the name not counting.
bool has_extension(const std::filesystem::path& path, std::string_view ext);

std::vector<std::filesystem::path> list_vst3_candidates(
    std::span<const std::filesystem::path> roots);
std::vector<std::filesystem::path> list_vst2_candidates(
    std::span<const std::filesystem::path> roots);
// Size XOR (last-write seconds since 1970 << 20) of the module file; 0 when it cannot be read.
std::uint64_t file_stamp(const std::filesystem::path& path);
// The path order of candidate lists and the cache: element by element, names with case, by
// their text; paths whose texts are equal only once what is not valid Unicode is shown as U+FFFD
// are ordered by their own units and are not equal.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);
bool path_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// ---------------------------------------------------------------------------------------------
// The probe (scanner child side).

inline constexpr double probe_rate = 48000.0;
inline constexpr std::size_t probe_max_block = 512;
inline constexpr std::size_t probe_blocks = 24;
// The detail of an "ok" report whose module's factory describes no class.
inline constexpr std::string_view no_class_detail = "the plug-in's factory describes no class";

// Loads the file, tests every effect class and reports; never fails. `host_name` is what the
// plug-ins are told the host is called.
ScanReport probe_module(std::string_view path, std::string_view host_name);
// Probes and writes the report line to `out` in one write (or the serialisation error to `err`).
void scan_one_child(std::string_view path, std::string_view host_name, std::FILE* out,
                    std::FILE* err);

// ---------------------------------------------------------------------------------------------
// The scan (parent side).

struct ScannerCommand {
  std::filesystem::path program;
  std::vector<std::string> args{"rack", "scan-one"};
};

inline constexpr std::chrono::seconds scan_time_limit{30};
// Most bytes of child output kept; the rest is read and dropped.
inline constexpr std::size_t scan_output_limit = 1u << 20;
// How long the reader may still take once the child's tree has ended.
inline constexpr std::chrono::seconds scan_reader_deadline{5};

// Runs one child for `path` and turns whatever happens into a report; never fails. The report's
// path and stamp are always the scan's own. A path that is not valid Unicode starts no child: it
// is a "load_failed" report, "cannot start scanner: the path is invalid UTF-8" (UTF-16 on
// Windows).
ScanReport scan_one_in_child(const ScannerCommand& command, const std::filesystem::path& path,
                             std::chrono::nanoseconds limit);

struct ScanSummary {
  std::uint64_t modules = 0;
  std::uint64_t usable = 0;
  std::uint64_t failed = 0;
  double seconds = 0.0;
};

struct ScanOptions {
  std::filesystem::path cache_path;
  std::vector<std::filesystem::path> vst3_folders;
  std::vector<std::filesystem::path> vst2_folders;
  // The scanner program; the running executable when not set.
  std::optional<std::filesystem::path> program;
  std::vector<std::string> args{"rack", "scan-one"};
  std::chrono::nanoseconds limit = scan_time_limit;
  bool rescan = false;
  // Called before the scan replaces a cache file that could not be read (so that the caller can
  // keep it aside); not called for a missing file.
  std::function<void(const std::filesystem::path&)> on_damaged_cache;
};

// The whole scan on the calling thread, with four workers. Scans in one process run one after
// another. The error is the system's text.
std::expected<ScanSummary, std::string> scan_plugin_library(const ScanOptions& options);

}  // namespace quorvel::rack
