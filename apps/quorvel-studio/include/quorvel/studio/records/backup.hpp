#pragma once
// The backup manifest ("backup.json") and its file entries.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/json_error.hpp"
#include "quorvel/base/json_fwd.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/studio/records/rack.hpp"

namespace quorvel::studio {

// One plug-in file copied into a plain backup.
struct BackupFile {
  std::string kind;            // "VST2" or "VST3"
  std::filesystem::path orig;  // the file's full path where the backup was made
  std::string rel;             // "plugins/<kind>/<file name>", "/" separated

  static const base::json::Record& json_record();
  friend bool operator==(const BackupFile&, const BackupFile&) = default;
};

struct Backup {
  std::string app_version;
  std::uint64_t created_unix = 0;
  StudioRack rack;
  std::vector<BackupFile> files;
  base::json::Value ui;  // the page's own settings, kept as they were given

  static const base::json::Record& json_record();
  static base::json::Result<Backup> from_json(std::string_view text);
  // "backup.json" of a plain backup (pretty).
  base::json::Result<std::string> to_json() const;
  // The plaintext of a sealed backup (compact); a sealed backup holds no plug-in files, so
  // `files` is always written as an empty array.
  base::json::Result<std::string> to_sealed_json() const;
  friend bool operator==(const Backup&, const Backup&) = default;
};

// "VST2" when the file name's extension is this platform's VST2 ending ("dll" on Windows, "so"
// elsewhere) in any ASCII case, else "VST3". The extension is the text after the last "."; a name
// without one, a name whose only "." is its first character, and ".." have none. Both "\\" and
// "/" separate folders.
std::string backup_kind(const std::filesystem::path& file);

// Builds the file entries of one backup: the copy keeps the file's name, with one "_" put in front
// for as long as that kind and name are already taken in this backup. Names are taken without
// regard to case (Unicode lower case), so that no two copies clash on a Windows drive.
class BackupFileNamer {
 public:
  // None for a path without a last name.
  std::optional<BackupFile> add(const std::filesystem::path& file);

 private:
  std::set<std::string> taken_;  // "<kind>/<name in lower case>"
};

// A restore sends a file of kind exactly "VST2" to the VST2 folder, every other to the VST3 one.
inline bool restores_as_vst2(const BackupFile& f) {
  return f.kind == "VST2";
}

}  // namespace quorvel::studio
