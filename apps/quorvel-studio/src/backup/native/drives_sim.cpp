// Drives on Linux: letters mapped to folders (none unless a test or a tool maps them).
#include <map>
#include <mutex>

#include "../drives_native.hpp"
#include "quorvel/studio/backup/backup.hpp"
#include "quorvel/studio/testing/drives_sim.hpp"

namespace quorvel::studio::backup {
namespace {

struct Mapped {
  std::filesystem::path folder;
  DriveType type;
};

// Built on first use, so mapping drives from another file's static initializer works whatever the
// order of initialization.
std::mutex& mapped_mutex() {
  static std::mutex m;
  return m;
}
std::map<char, Mapped>& mapped() {
  static std::map<char, Mapped> m;
  return m;
}

// Takes the lock anew in each call, so two calls in a row may see different mappings.
class MappedDrives final : public DriveSeam {
 public:
  std::uint32_t logical_drives() const override {
    std::lock_guard lock(mapped_mutex());
    std::uint32_t mask = 0;
    // Bit 0 stands for A: a map holding just C gives 1 << 2 = 4. map_drive lets in nothing but A
    // to Z, which keeps the shift between 0 and 25.
    for (const auto& [letter, m] : mapped()) mask |= 1u << (letter - 'A');
    return mask;
  }
  DriveType drive_type(char letter) const override {
    std::lock_guard lock(mapped_mutex());
    auto it = mapped().find(letter);
    return it == mapped().end() ? DriveType::NoRootDir : it->second.type;
  }
  std::filesystem::path root(char letter) const override {
    std::lock_guard lock(mapped_mutex());
    auto it = mapped().find(letter);
    return it == mapped().end() ? std::filesystem::path() : it->second.folder;
  }
};

}  // namespace

QuietDriveErrors::QuietDriveErrors() = default;
QuietDriveErrors::~QuietDriveErrors() = default;

const DriveSeam& system_drives() {
  static const MappedDrives drives;
  return drives;
}

namespace sim {

// Lowercase letters are dropped silently like anything else outside A to Z. Mapping a letter again
// replaces its folder and type.
void map_drive(char letter, std::filesystem::path folder, DriveType type) {
  if (letter < 'A' || letter > 'Z') return;
  std::lock_guard lock(mapped_mutex());
  mapped()[letter] = Mapped{std::move(folder), type};
}

void clear_drives() {
  std::lock_guard lock(mapped_mutex());
  mapped().clear();
}

}  // namespace sim
}  // namespace quorvel::studio::backup
