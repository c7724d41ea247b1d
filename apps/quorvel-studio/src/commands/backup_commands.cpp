// The backup commands: plain backups into a folder, their listing and restore, and sealed
// backups. Each runs as a command task; its file work, key derivation and cipher run as one
// blocking job, which also answers the page.
#include <fmt/format.h>

#include <exception>

#include "bodies.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/studio/backup/backup.hpp"
#include "quorvel/studio/backup/sealed.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/settings.hpp"
#include "quorvel/studio/plugins/plugins.hpp"
#include "quorvel/studio/session/session.hpp"

namespace json = quorvel::base::json;
namespace fs = std::filesystem;

namespace quorvel::studio::commands::body {
namespace {

constexpr std::string_view log_target = "quorvel_studio::backup";

std::string json_text(std::string_view text) {
  std::string out;
  json::append_escaped(out, text);
  return out;
}

// The field names are the keys the page reads. The record is a function-local static, built on
// first use; C++ makes that initialisation thread-safe, which matters because replies are written
// on blocking threads.
struct BackupInfoReply {
  std::optional<fs::path> dir;
  std::vector<backup::FoundBackup> found;
  static const json::Record& json_record() {
    static const json::Record r = json::record<BackupInfoReply>(
        "BackupInfo",
        {json::field<&BackupInfoReply::dir>("dir"), json::field<&BackupInfoReply::found>("found")});
    return r;
  }
};

// Hands the page its own UI state back from the sealed file, together with the missing list that
// open_sealed_backup produced.
struct SealedOpenReply {
  json::Value ui;
  std::vector<std::string> missing;
  static const json::Record& json_record() {
    static const json::Record r = json::record<SealedOpenReply>(
        "SealedOpen", {json::field<&SealedOpenReply::ui>("ui"),
                       json::field<&SealedOpenReply::missing>("missing")});
    return r;
  }
};

// A path the page chose to write at: absolute, so that nothing lands in whatever folder the
// program happened to start in.
std::expected<fs::path, std::string> absolute_path(std::string_view text) {
  if (!backup::is_local_absolute(text))
    return std::unexpected(fmt::format("{} is not an absolute path", text));
  return base::utf8_to_path_lossy(text);
}

// Writing can fail, and the writer's text then becomes the command's error instead of a partial
// reply.
template <class T>
CommandAnswer compact(const T& value) {
  auto text = json::to_compact(value);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

}  // namespace

// The folder and the rack are settled in the command task, so the backup holds the rack as it was
// when the command ran, not when the job gets its turn. Errors up to that point are returned in
// the ordinary way; from answer_from_job on, the job answers the page.
CommandAnswer backup_now(CommandCall& call, const BackupNowArgs& a) {
  fs::path chosen;
  // A folder sent by the page wins over the remembered one and must be absolute. Without either,
  // the page is asked to choose.
  if (const auto& dir = a.dir) {
    auto path = absolute_path(*dir);
    if (!path) return std::unexpected(std::move(path.error()));
    chosen = std::move(*path);
  } else if (auto saved = load_settings().backup_dir) {
    chosen = std::move(*saved);
  } else {
    return std::unexpected(std::string(backup::choose_folder_text));
  }
  auto rack = call.session->rack_snapshot(*call.services->clock);
  if (!rack) return std::unexpected(std::move(rack.error()));
  // The job can run after this call has ended, so it captures the services pointer and its own
  // values, not the call reference.
  CommandServices* services = call.services;
  return answer_from_job(call, log_target,
                         [services, chosen = std::move(chosen), rack = std::move(*rack),
                          ui = a.ui]() -> CommandAnswer {
                           auto folder = backup::write_backup(
                               chosen, rack, ui, services->installed_plugins(), *services->clock);
                           if (!folder) return std::unexpected(std::move(folder.error()));
                           // The same text is remembered and answered: the folder that
                           // write_backup returned, not the chosen one passed to it.
                           const std::string text = base::path_to_utf8_lossy(*folder);
                           // The backup is complete on disk: a folder that cannot be remembered is
                           // no failure.
                           if (auto saved = set_backup_dir(text); !saved)
                             base::log::warn(log_target, "the backup folder could not be saved: {}",
                                             saved.error().text());
                           return json_text(text);
                         });
}

// Does not require an absolute path as backup_now does, because the extra folder is only searched,
// not written to.
CommandAnswer backup_info(CommandCall& call, const ExtraArgs& a) {
  std::optional<fs::path> extra;
  if (const auto& e = a.extra) extra = base::utf8_to_path_lossy(*e);
  BackupInfoReply reply;
  reply.dir = load_settings().backup_dir;
  return answer_from_job(
      call, log_target, [extra = std::move(extra), reply = std::move(reply)]() mutable {
        try {
          reply.found = backup::list_backups(extra, reply.dir, backup::system_drives());
        } catch (const std::exception& e) {
          base::log::error(log_target, "the backup search failed: {}", e.what());
          // A failed search still answers, with the remembered folder and an empty list. Without
          // the catch, answer_from_job would turn the exception into an error and the page would
          // lose the folder too.
          reply.found.clear();
        }
        return compact(reply);
      });
}

namespace {

// A restore from a plain backup gives the session 30 s to take the restored rack.
constexpr std::chrono::seconds restore_rack_wait{30};

}  // namespace

// The order matters: the plug-in files are put back first, because taking the rack loads plug-ins,
// and the folder is remembered only after the session has accepted the rack. Each failing step
// ends the job with its own error.
CommandAnswer restore_backup(CommandCall& call, const PathArgs& a) {
  const fs::path folder = backup::resolve_backup_folder(base::utf8_to_path_lossy(a.path));
  CommandServices* services = call.services;
  return answer_from_job(
      call, log_target, [services, folder, session = call.session]() -> CommandAnswer {
        auto restored = backup::restore_plugin_files(
            folder, services->installed_plugins(),
            [services](std::string_view line) { services->append_event_log(line); });
        if (!restored) return std::unexpected(std::move(restored.error()));
        const std::string ui = json::write(restored->ui);
        // Replacing the rack loads and activates plug-ins and may rebuild the audio graph.
        if (auto taken = session->replace_rack(std::move(restored->rack), *services->clock,
                                               restore_rack_wait);
            !taken)
          return std::unexpected(std::move(taken.error()));
        (void)set_backup_dir(base::path_to_utf8_lossy(folder));
        // The UI state is already JSON text, so it is answered as it stands; escaping it would
        // give the page a string instead of an object.
        return ui;
      });
}

// Path and rack are settled before the job is posted. The job owns its copy of the password, since
// the arguments do not outlive the command.
CommandAnswer sealed_save(CommandCall& call, const SealedSaveArgs& a) {
  auto path = absolute_path(a.path);
  if (!path) return std::unexpected(std::move(path.error()));
  // The password is not looked at before the session has handed over the rack.
  auto rack = call.session->rack_snapshot(*call.services->clock);
  if (!rack) return std::unexpected(std::move(rack.error()));
  CommandServices* services = call.services;
  return answer_from_job(
      call, log_target,
      [services, path = std::move(*path), password = crypto::SecretBytes(a.password),
       rack = std::move(*rack), ui = a.ui]() -> CommandAnswer {
        // Sealing happens completely in memory. If it fails, the job ends before the target path
        // is touched.
        auto bytes = backup::seal_backup(rack, password.view(), ui, *services->clock,
                                         crypto::system_random_source());
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        auto written = backup::write_sealed_file(path, *bytes);
        if (!written) return std::unexpected(std::move(written.error()));
        return std::string("null");
      });
}

// Unlike the other backup commands, this reads its file in the command task, before the job is
// posted, and moves the bytes into the job. The path may be relative, as nothing is written to it.
CommandAnswer sealed_open(CommandCall& call, const SealedOpenArgs& a) {
  auto bytes = backup::read_file_up_to(base::utf8_to_path_lossy(a.path), backup::sealed_max_file);
  if (!bytes) return std::unexpected(std::move(bytes.error().message));
  // The read has two layers: an error carries its own message, while a successful read with an
  // empty optional is answered as not being a backup. Both must be tested before the double
  // dereference below.
  if (!*bytes) return std::unexpected(std::string(backup::not_a_backup_text));
  CommandServices* services = call.services;
  return answer_from_job(
      call, log_target,
      [services, session = call.session, file = std::move(**bytes),
       password = crypto::SecretBytes(a.password)]() -> CommandAnswer {
        auto installed = services->installed_plugins();
        auto opened = backup::open_sealed_backup(file, password.view(), installed);
        if (!opened) return std::unexpected(std::move(opened.error()));
        // Passes no wait, so the default of replace_rack applies instead of the 30 s of
        // restore_backup.
        if (auto taken = session->replace_rack(std::move(opened->rack), *services->clock); !taken)
          return std::unexpected(std::move(taken.error()));
        // Built only once the session has taken the rack, so the page never receives a UI state
        // for a rack that was refused.
        return compact(SealedOpenReply{std::move(opened->ui), std::move(opened->missing)});
      });
}

}  // namespace quorvel::studio::commands::body
