#include "quorvel/studio/commands/sampler_commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "answer_cache.hpp"
#include "bodies.hpp"
#include "quorvel/base/files.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/studio/platform/launcher.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/sampler/sampler.hpp"

namespace quorvel::studio::commands {

namespace json = base::json;

namespace {

const std::string null_answer = "null";

constexpr std::chrono::seconds assign_deadline{30};
constexpr std::string_view sampler_no_answer_text = "the sampler did not answer";

void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

}  // namespace

void write_folder_field(json::Writer& w, std::string_view folder) {
  w.key("folder");
  w.string(folder);
}

// The page's sampler commands: the dispatcher has found the `Sampler` state and read the
// arguments. Every action only posts; `sampler_assign` waits for the sampler thread's answer.
namespace body {

namespace {

// The reply of `sampler_status` for a status snapshot.
std::string sampler_status_json(const SamplerStatus& s) {
  json::Writer w;
  w.begin_object();
  w.key("bank");
  w.u64(s.bank);
  w.key("pads");
  w.begin_array();
  for (const auto& bank : s.pads) {
    w.begin_array();
    for (const PadStatus& p : bank) {
      w.begin_object();
      optional_text(w, "name", p.name);
      optional_text(w, "path", p.path);
      w.key("seconds");
      w.f32(p.seconds);
      w.key("playing");
      w.boolean(p.playing);
      w.key("cut");
      w.boolean(p.cut);
      optional_text(w, "error", p.error);
      w.end_object();
    }
    w.end_array();
  }
  w.end_array();
  w.key("output");
  w.string(s.output);
  w.key("output_open");
  w.boolean(s.output_open);
  w.key("volume_db");
  w.f32(s.volume_db);
  write_folder_field(w, s.folder);
  optional_text(w, "error", s.error);
  w.end_object();
  return w.buffer();
}

}  // namespace

CommandAnswer sampler_status(CommandCall& call) {
  static AnswerCache<SamplerStatus> cache;
  // Copied under the lock, written outside it.
  return cache.answer(call.sampler->status(), sampler_status_json);
}

CommandAnswer sampler_pad(CommandCall& call, const BankPadArgs& a) {
  call.sampler->send(SamplerCmd{SamplerCmd::Pad{a.bank, a.pad}});
  return null_answer;
}

CommandAnswer sampler_bank(CommandCall& call, const BankArgs& a) {
  call.sampler->send(SamplerCmd{SamplerCmd::Bank{a.bank}});
  return null_answer;
}

CommandAnswer sampler_stop_all(CommandCall& call) {
  call.sampler->send(SamplerCmd{SamplerCmd::StopAll{}});
  return null_answer;
}

CommandAnswer sampler_set_output(CommandCall& call, const OutputNameArgs& a) {
  call.sampler->send(SamplerCmd{SamplerCmd::Output{a.name}});
  return null_answer;
}

CommandAnswer sampler_set_volume(CommandCall& call, const DbArgs& a) {
  call.sampler->send(SamplerCmd{SamplerCmd::Volume{a.db}});
  return null_answer;
}

// Blocks (on the command pool) for up to 30 s on the services' clock for the sampler thread.
CommandAnswer sampler_assign(CommandCall& call, const AssignArgs& a) {
  auto [reply, answer] = base::make_reply<AssignResult>();
  std::optional<std::filesystem::path> file;
  if (a.path) file = base::utf8_to_path_lossy(*a.path);
  call.sampler->send(
      SamplerCmd{SamplerCmd::Assign{std::move(reply), std::move(file), a.bank, a.pad}});
  auto got = answer.wait_for(assign_deadline, *call.services->clock);
  if (!got) return std::unexpected(std::string(sampler_no_answer_text));
  if (!*got) return std::unexpected(got->error());
  return null_answer;
}

// Creates <data>\Sounds with its parents ("{folder}: {system text}" on failure) and shows it in
// the system's file browser.
CommandAnswer open_sounds_folder(CommandCall& call) {
  const std::filesystem::path folder = sounds_folder(app_data_dir());
  if (auto made = base::create_folders(folder); !made) {
    return std::unexpected(fmt::format("{}: {}", base::path_to_utf8_lossy(folder), made.error().text()));
  }
  if (auto shown = call.services->launcher->start(platform::SystemProgram::Explorer, folder); !shown)
    return std::unexpected(shown.error());
  return null_answer;
}

}  // namespace body

}  // namespace quorvel::studio::commands
