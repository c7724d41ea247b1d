// Finding plug-in files in the plug-in folders, and their change stamps.
#include <algorithm>
#include <chrono>
#include <system_error>

#include "quorvel/base/path_text.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/base/winpath.hpp"
#include "quorvel/rack/scan.hpp"

namespace quorvel::rack {

namespace fs = std::filesystem;
namespace winpath = base::winpath;

namespace {

// A root is walked at depth 0 and a folder reached at depth 7 is not listed, so files up to six
// folders below a root are found. Links are followed, so this also ends a walk round a link that
// points back to its own parent.
constexpr int max_depth = 7;

}  // namespace

// Only the entry's extension is lowercased: `wanted` must be given in lower case and without the
// dot.
bool has_extension(const fs::path& entry, std::string_view wanted) {
  std::string name = base::path_to_utf8_lossy(entry.filename());
  auto ext = winpath::extension(name);
  return ext && ext->size() == wanted.size() && base::to_ascii_lowercase(*ext) == wanted;
}

namespace {

bool is_folder(const fs::path& p, bool& readable) {
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);  // follows links
  readable = !ec;
  return readable && fs::is_directory(st);
}

template <class Visit>
void for_each_entry(const fs::path& folder, Visit visit) {
  // A root that is missing or cannot be opened adds nothing, and the other roots are still walked.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;  // the listing cannot go on: keep what was found
    visit(it->path());
  }
}

void walk_vst3_folder(const fs::path& folder, std::vector<fs::path>& out, int depth) {
  if (depth == max_depth) return;
  for_each_entry(folder, [&](const fs::path& entry) {
    // Tested before asking whether it is a folder: a bundle folder and a single file are both
    // taken by name, and a bundle is never walked into.
    if (has_extension(entry, "vst3")) {
      out.push_back(entry);
      return;
    }
    bool readable = false;
    if (is_folder(entry, readable)) walk_vst3_folder(entry, out, depth + 1);
  });
}

void walk_vst2_folder(const fs::path& folder, std::vector<fs::path>& out, int depth) {
  if (depth == max_depth) return;
  for_each_entry(folder, [&](const fs::path& entry) {
    bool readable = false;
    if (is_folder(entry, readable)) {
      // Binaries inside a VST3 bundle must not be listed as VST2 plug-ins.
      if (!has_extension(entry, "vst3")) walk_vst2_folder(entry, out, depth + 1);
      return;
    }
    // An entry whose status cannot be read counts as no folder and is still listed if its name
    // fits.
    if (has_extension(entry, vst2_extension)) out.push_back(entry);
  });
}

std::vector<fs::path> sorted_unique(std::vector<fs::path> list) {
  if (list.size() >= 2) {
    // Overlapping roots find the same file twice. Sorting brings equal paths together, as unique
    // drops only neighbours; being stable, it keeps the one found first.
    std::stable_sort(list.begin(), list.end(), path_less);
    list.erase(std::unique(list.begin(), list.end(), path_equal), list.end());
  }
  return list;
}

}  // namespace

bool path_less(const fs::path& a, const fs::path& b) {
  const auto order = winpath::compare(base::path_to_utf8_lossy(a), base::path_to_utf8_lossy(b));
  if (order != 0) return order < 0;
  // Paths that only their shown text tells apart (each part that is not valid Unicode shown as
  // U+FFFD) are two files: the path's own units order them.
  return winpath::compare(base::path_to_utf8_escaped(a), base::path_to_utf8_escaped(b)) < 0;
}

bool path_equal(const fs::path& a, const fs::path& b) {
  return winpath::equal(base::path_to_utf8_escaped(a), base::path_to_utf8_escaped(b));
}

std::vector<fs::path> list_vst3_candidates(std::span<const fs::path> roots) {
  std::vector<fs::path> out;
  for (const fs::path& root : roots) walk_vst3_folder(root, out, 0);
  return sorted_unique(std::move(out));
}

std::vector<fs::path> list_vst2_candidates(std::span<const fs::path> roots) {
  std::vector<fs::path> out;
  for (const fs::path& root : roots) walk_vst2_folder(root, out, 0);
  return sorted_unique(std::move(out));
}

// Gives 0 when the file is missing or its status, size or time cannot be read.
std::uint64_t file_stamp(const fs::path& path) {
  fs::path file = module_binary_path(path);
  std::error_code ec;
  fs::file_status st = fs::status(file, ec);
  if (ec || !fs::exists(st)) return 0;
  std::uint64_t size = 0;
  if (fs::is_regular_file(st)) {
    auto s = fs::file_size(file, ec);
    if (ec) return 0;
    size = s;
  }
  auto written = fs::last_write_time(file, ec);
  if (ec) return 0;
  auto sys = std::chrono::file_clock::to_sys(written);
  auto secs = std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count();
  std::uint64_t seconds = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  // The time sits above the low 20 bits: size 1000 at second 1 gives 1000 ^ 1048576 = 1049576. A
  // folder has size 0, so its time alone counts.
  return size ^ (seconds << 20);
}

}  // namespace quorvel::rack
