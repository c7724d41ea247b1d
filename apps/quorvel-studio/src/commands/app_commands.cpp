// The application and device commands: product information, the plug-in library, device photos,
// the licences file, the backup folder, autostart and the lights-off setting.
#include <fmt/format.h>

#include <array>
#include <system_error>

#include "bodies.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/brand/brand.hpp"
#include "quorvel/studio/commands/app_audio.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/settings.hpp"
#include "quorvel/studio/core/stored_file.hpp"
#include "quorvel/studio/platform/launcher.hpp"
#include "quorvel/studio/plugins/plugins.hpp"
#include "quorvel/studio/shell/autostart.hpp"

namespace json = quorvel::base::json;
namespace fs = std::filesystem;

namespace quorvel::studio::commands::body {
namespace {

constexpr std::string_view app_version = "1.0.4";
constexpr std::string_view licences_resource = "licenses/licenses.txt";
constexpr std::string_view licences_missing_text =
    "The licences file is missing. Reinstall VESKO DUO.";
constexpr std::string_view no_backup_text = "No backup yet.";

// The ids device_photo accepts. An id becomes part of a file name there, so this exact-match list
// also keeps separators or ".." in an id from reaching the path. A new device needs its id here
// before its photo can be found.
constexpr std::array<std::string_view, 3> photo_ids{"goxlr", "vedare", "rode"};
struct PhotoFormat {
  std::string_view extension;
  std::string_view mime;
};
// The order is the precedence: with both rode.png and rode.webp readable, the PNG is answered. The
// extensions are tried as written, without the dot, which device_photo adds.
constexpr std::array<PhotoFormat, 4> photo_formats{
    {{"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"webp", "image/webp"}}};

// Gives a complete JSON string. The callers splice it straight after a colon and add no quotes of
// their own.
std::string json_text(std::string_view text) {
  std::string out;
  json::append_escaped(out, text);
  return out;
}

// The whole file, or none when it cannot be read for any reason (also a folder or a pipe of that
// name, which is never waited on).
std::optional<std::string> read_whole(const fs::path& path) {
  StoredText read = read_stored_text(path);
  if (read.state != StoredState::valid) return std::nullopt;
  // The text is a member of a local, which a return does not move by itself; without the std::move
  // a whole photo would be copied.
  return std::move(read.text);
}

// The Windows error code for an entry that does not exist; autostart_set takes it as success when
// it removes the value.
constexpr std::int32_t error_file_not_found = 2;

}  // namespace

CommandAnswer app_info(CommandCall&) {
  std::string out = "{\"name\":" + json_text(brand::brand().product.name);
  out += ",\"version\":" + json_text(app_version);
  out += ",\"data_dir\":" + json_text(base::path_to_utf8_lossy(app_data_dir())) + "}";
  return out;
}

// Both folders are reported even when they do not exist, each with its own flag beside it. The
// folder paths are converted lossily and so cannot fail the answer, unlike the plug-in list.
CommandAnswer filters(CommandCall& call) {
  const fs::path vst3 = filters_folder();
  const fs::path vst2 = vst2_folder();
  // A plug-in path that is no Unicode text fails the whole answer with the writer's text.
  auto plugins = json::to_answer(call.services->installed_plugins());
  if (!plugins) return std::unexpected(plugins.error().text());
  std::string out = "{\"folder\":" + json_text(base::path_to_utf8_lossy(vst3));
  // The std::string is needed: a literal joined by + to the bare const char* of the conditional
  // would add two pointers and not compile.
  out += std::string(",\"exists\":") + (is_existing_folder(vst3) ? "true" : "false");
  out += ",\"vst2_folder\":" + json_text(base::path_to_utf8_lossy(vst2));
  out += std::string(",\"vst2_exists\":") + (is_existing_folder(vst2) ? "true" : "false");
  out += ",\"plugins\":" + *plugins + "}";
  return out;
}

// A bare decimal number is already valid JSON, so the count needs no quoting.
CommandAnswer plugin_count(CommandCall& call) {
  return std::to_string(call.services->installed_plugins().size());
}

// Answers a data URL as a JSON string, an error for an unknown id, and null for a known id without
// a readable photo. For "rode" with only rode.webp in studio/devices, the png, jpg and jpeg names
// are tried first, and the answer then starts with "data:image/webp;base64,".
CommandAnswer device_photo(CommandCall&, const IdArgs& a) {
  const std::string& id = a.id;
  if (std::find(photo_ids.begin(), photo_ids.end(), id) == photo_ids.end())
    return std::unexpected(fmt::format("unknown device {}", id));
  const fs::path folder = app_data_dir() / "studio" / "devices";
  for (const PhotoFormat& format : photo_formats) {
    auto bytes =
        read_whole(folder / base::utf8_to_path_lossy(id + "." + std::string(format.extension)));
    // A file that exists but cannot be read counts as absent, so the next extension still gets its
    // turn.
    if (!bytes) continue;
    return json_text(fmt::format("data:{};base64,{}", format.mime, base::base64_encode(*bytes)));
  }
  return std::string("null");
}

CommandAnswer open_licenses(CommandCall& call) {
  auto file = call.services->resolve_resource(licences_resource);
  if (!file) return std::unexpected(std::move(file.error()));
  std::error_code ec;
  const fs::path canonical = fs::canonical(*file, ec);
  // The first ec belongs to canonical and has to be tested before is_regular_file, which writes to
  // the same variable. The last one catches an error of is_regular_file itself.
  if (ec || !fs::is_regular_file(canonical, ec) || ec)
    return std::unexpected(std::string(licences_missing_text));
  auto started = call.services->launcher->start(platform::SystemProgram::Notepad, canonical);
  if (!started) return std::unexpected(std::move(started.error()));
  return std::string("null");
}

// A folder that was never set, one that is gone and a path that is no folder get the same text, so
// the page sees one "no backup" case.
CommandAnswer open_backup_folder(CommandCall& call) {
  const auto dir = load_settings().backup_dir;
  if (!dir) return std::unexpected(std::string(no_backup_text));
  std::error_code ec;
  // canonical fails for a path that does not exist, so a remembered folder that was deleted since
  // ends here.
  const fs::path canonical = fs::canonical(*dir, ec);
  if (ec || !is_existing_folder(canonical)) return std::unexpected(std::string(no_backup_text));
  auto started = call.services->launcher->start(platform::SystemProgram::Explorer, canonical);
  if (!started) return std::unexpected(std::move(started.error()));
  return std::string("null");
}

// True only if the stored text equals the command line of the running executable: an entry that
// points to a copy in another folder reads as off. Failures on the way also answer false, not an
// error.
CommandAnswer autostart_get(CommandCall& call) {
  // The argument is the create flag; false keeps a mere query from creating the key.
  auto key = call.services->open_run_key(false);
  if (!key) return std::string("false");
  auto value = (*key)->read(shell::autostart_value_name);
  if (!value || !std::holds_alternative<shell::RegText>(*value)) return std::string("false");
  auto line = shell::autostart_command_line(call.services->executable_path());
  if (!line) return std::string("false");
  return std::string(std::get<shell::RegText>(*value).text == *line ? "true" : "false");
}

// Unlike autostart_get, this reports its failures to the page. Writing uses the same command line
// that autostart_get compares with, so the two must keep building it the same way.
CommandAnswer autostart_set(CommandCall& call, const OnArgs& a) {
  auto key = call.services->open_run_key(true);
  if (!key) return std::unexpected(shell::run_key_error_text(key.error()));
  if (a.on) {
    auto line = shell::autostart_command_line(call.services->executable_path());
    if (!line) return std::unexpected(std::move(line.error()));
    if (auto written = shell::set_autostart_value(**key, *line); !written)
      return std::unexpected(shell::run_key_error_text(written.error()));
  } else {
    auto removed = (*key)->remove(shell::autostart_value_name);
    // Switching off what is already off succeeds: a value that was not there is the wanted end
    // state.
    if (!removed && removed.error() != error_file_not_found)
      return std::unexpected(shell::run_key_error_text(removed.error()));
  }
  return std::string("null");
}

CommandAnswer lights_off_get(CommandCall&) {
  return std::string(load_settings().lights_off ? "true" : "false");
}

CommandAnswer lights_off_set(CommandCall&, const OnArgs& a) {
  const bool on = a.on;
  // The change is made inside the callback, on the settings that update_settings hands over, and
  // touches one field.
  auto written = update_settings([on](Settings& s) { s.lights_off = on; });
  if (!written) return std::unexpected(written.error().text());
  return std::string("null");
}

CommandAnswer audio_apps(CommandCall& call) {
  return call.services->app_audio->audio_apps();
}

CommandAnswer app_icons(CommandCall& call, const ExesArgs& a) {
  return call.services->app_audio->app_icons(a.exes);
}

CommandAnswer set_app_output(CommandCall& call, const AppOutputArgs& a) {
  return call.services->app_audio->set_app_output(a.pids, a.output);
}

}  // namespace quorvel::studio::commands::body
