// The simulated file system of Windows paths: a small table that tests fill.
#include <map>
#include <mutex>

#include "quorvel/base/winpath.hpp"
#include "quorvel/os/windows_files.hpp"

namespace quorvel::os {

namespace {

// Orders the map by Windows path comparison, so two spellings that compare equal, differing only
// in case or separators, share one entry.
struct PathLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return base::winpath::compare(a, b) < 0;
  }
};

struct SimFiles {
  std::mutex mutex;
  std::map<std::string, sim::Entry, PathLess> entries;
  std::optional<std::string> program_files = std::string("C:\\Program Files");
};

// One instance for the whole process, created on first use. Entries therefore carry over between
// tests until clear_entries is called.
SimFiles& files() {
  static SimFiles instance;
  return instance;
}

}  // namespace

bool is_regular_file(std::string_view path) {
  auto& f = files();
  std::lock_guard lock(f.mutex);
  const auto it = f.entries.find(std::string(path));
  // A path that was never set and one set as Folder both give false.
  return it != f.entries.end() && it->second == sim::Entry::File;
}

std::optional<std::string> program_files_dir() {
  auto& f = files();
  std::lock_guard lock(f.mutex);
  return f.program_files;
}

namespace sim {

void set_entry(std::string_view path, Entry entry) {
  auto& f = files();
  std::lock_guard lock(f.mutex);
  if (entry == Entry::Missing) {
    // Missing is stored as no entry at all, so setting it undoes an earlier File or Folder.
    f.entries.erase(std::string(path));
  } else {
    f.entries[std::string(path)] = entry;
  }
}

void clear_entries() {
  auto& f = files();
  std::lock_guard lock(f.mutex);
  f.entries.clear();
  // Clearing also puts the Program Files folder back to its default.
  f.program_files = std::string("C:\\Program Files");
}

}  // namespace sim

}  // namespace quorvel::os
