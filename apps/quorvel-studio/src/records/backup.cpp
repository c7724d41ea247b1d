/*
 * Defines the JSON form of a backup and chooses the relative paths its plug-in files are stored
 * under. Normal reading and writing go through the field tables, while the sealed form is written
 * key by key. A BackupFileNamer remembers the names it has handed out, so one namer has to serve
 * all files of a backup for their paths to stay distinct.
 */
#include "quorvel/studio/records/backup.hpp"

#include "quorvel/base/json.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/rack/scan.hpp"

namespace quorvel::studio {

namespace json = base::json;

const json::Record& BackupFile::json_record() {
  static const json::Record r =
      json::record<BackupFile>("BackupFile", {
                                                 json::field<&BackupFile::kind>("kind"),
                                                 json::field<&BackupFile::orig>("orig"),
                                                 json::field<&BackupFile::rel>("rel"),
                                             });
  return r;
}

const json::Record& Backup::json_record() {
  static const json::Record r =
      json::record<Backup>("Backup", {
                                         json::field<&Backup::app_version>("app_version"),
                                         json::field<&Backup::created_unix>("created_unix"),
                                         json::field<&Backup::rack>("rack"),
                                         json::field<&Backup::files>("files"),
                                         // A missing page value reads as null.
                                         json::field<&Backup::ui>("ui", json::defaulted),
                                     });
  return r;
}

json::Result<Backup> Backup::from_json(std::string_view text) {
  return json::from_text<Backup>(text);
}

json::Result<std::string> Backup::to_json() const {
  return json::to_pretty(*this);
}

// Writes the keys of the Backup table in the same order, but with an empty file list. It does not
// use that table, so a field added there has to be added here as well.
json::Result<std::string> Backup::to_sealed_json() const {
  json::Writer w(json::Layout::compact);
  w.begin_object();
  w.key("app_version");
  json::write_to(w, app_version);
  w.key("created_unix");
  json::write_to(w, created_unix);
  w.key("rack");
  json::write_to(w, rack);
  w.key("files");
  w.begin_array();
  w.end_array();
  w.key("ui");
  json::write_to(w, ui);
  w.end_object();
  return std::move(w).finish();
}

namespace {

// The file name as UTF-8 text; a part that is not valid Unicode shows as U+FFFD.
std::string file_name(const std::filesystem::path& p) {
  std::string s = base::path_to_utf8_lossy(p);
  // Both kinds of slash count on any platform. A path that ends in a slash gives an empty name,
  // which BackupFileNamer::add turns down.
  auto slash = s.find_last_of("\\/");
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace

std::string backup_kind(const std::filesystem::path& file) {
  std::string name = file_name(file);
  if (name == "..") return "VST3";
  auto dot = name.rfind('.');
  // A dot in first place starts no extension, so a name such as ".abc" counts as VST3, as does a
  // name without a dot.
  if (dot == std::string::npos || dot == 0) return "VST3";
  std::string_view ext = std::string_view(name).substr(dot + 1);
  return base::to_ascii_lowercase(ext) == rack::vst2_extension ? "VST2" : "VST3";
}

std::optional<BackupFile> BackupFileNamer::add(const std::filesystem::path& file) {
  std::string name = file_name(file);
  // These names cannot stand for a file inside the plugins folder. Nothing is reserved for them.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  BackupFile f;
  f.orig = file;
  f.kind = backup_kind(file);
  // The lambda captures by reference, so each loop turn tests the lengthened name. Lower case
  // makes names that differ only in case collide: after "Echo.x", a file "echo.x" of the same kind
  // becomes "_echo.x".
  auto key = [&] { return f.kind + "/" + base::to_lowercase(name); };
  while (taken_.contains(key())) name.insert(name.begin(), '_');
  taken_.insert(key());
  f.rel = "plugins/" + f.kind + "/" + name;
  return f;
}

}  // namespace quorvel::studio
