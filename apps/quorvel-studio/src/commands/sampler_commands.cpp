#include "quorvel/studio/commands/sampler_commands.hpp"
#include "answer_cache.hpp"
#include "bodies.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/studio/platform/launcher.hpp"
#include "quorvel/studio/sampler/sampler.hpp"

#include <fmt/format.h>

#include "quorvel/base/files.hpp"
#include "quorvel/os/explorer.hpp"
#include "quorvel/studio/core/data_folder.hpp"

namespace quorvel::studio::commands {

namespace json = base::json;

namespace {

const std::string null_answer = "null";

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

CommandAnswer sampler_status(const Sampler& sampler) {
  static AnswerCache<SamplerStatus> cache;
  // Copied under the lock, written outside it.
  return cache.answer(sampler.status(), sampler_status_json);
}

CommandAnswer sampler_pad(Sampler& sampler, std::uint64_t bank, std::uint64_t pad) {
  sampler.send(SamplerCmd{SamplerCmd::Pad{bank, pad}});
  return null_answer;
}

CommandAnswer sampler_bank(Sampler& sampler, std::uint64_t bank) {
  sampler.send(SamplerCmd{SamplerCmd::Bank{bank}});
  return null_answer;
}

CommandAnswer sampler_stop_all(Sampler& sampler) {
  sampler.send(SamplerCmd{SamplerCmd::StopAll{}});
  return null_answer;
}

CommandAnswer sampler_set_output(Sampler& sampler, std::string name) {
  sampler.send(SamplerCmd{SamplerCmd::Output{std::move(name)}});
  return null_answer;
}

CommandAnswer sampler_set_volume(Sampler& sampler, float db) {
  sampler.send(SamplerCmd{SamplerCmd::Volume{db}});
  return null_answer;
}

CommandAnswer sampler_assign(Sampler& sampler, std::uint64_t bank, std::uint64_t pad,
                             std::optional<std::string> path, const base::Clock& clock) {
  auto [reply, answer] = base::make_reply<AssignResult>();
  std::optional<std::filesystem::path> file;
  if (path) file = path_from_utf8(*path);
  sampler.send(SamplerCmd{SamplerCmd::Assign{std::move(reply), std::move(file), bank, pad}});
  auto got = answer.wait_for(assign_deadline, clock);
  if (!got) return std::unexpected(std::string(sampler_no_answer_text));
  if (!*got) return std::unexpected(got->error());
  return null_answer;
}

CommandAnswer open_sounds_folder(const std::filesystem::path& data_dir,
                                 const FolderLauncher& launch) {
  const std::filesystem::path folder = sounds_folder(data_dir);
  if (auto made = base::create_folders(folder); !made) {
    return std::unexpected(fmt::format("{}: {}", display_path(folder), made.error().text()));
  }
  if (auto shown = launch(folder); !shown) return std::unexpected(shown.error());
  return null_answer;
}

CommandAnswer open_sounds_folder() {
  return open_sounds_folder(
      app_data_dir(), [](const std::filesystem::path& folder) { return os::show_folder(folder); });
}

// The table's bodies: the dispatcher has found the state and read the arguments.
namespace body {

CommandAnswer sampler_status(CommandCall& call) {
  return commands::sampler_status(*call.sampler);
}
CommandAnswer sampler_pad(CommandCall& call, const BankPadArgs& a) {
  return commands::sampler_pad(*call.sampler, a.bank, a.pad);
}
CommandAnswer sampler_bank(CommandCall& call, const BankArgs& a) {
  return commands::sampler_bank(*call.sampler, a.bank);
}
CommandAnswer sampler_stop_all(CommandCall& call) {
  return commands::sampler_stop_all(*call.sampler);
}
CommandAnswer sampler_assign(CommandCall& call, const AssignArgs& a) {
  return commands::sampler_assign(*call.sampler, a.bank, a.pad, a.path, *call.services->clock);
}
CommandAnswer sampler_set_output(CommandCall& call, const OutputNameArgs& a) {
  return commands::sampler_set_output(*call.sampler, a.name);
}
CommandAnswer sampler_set_volume(CommandCall& call, const DbArgs& a) {
  return commands::sampler_set_volume(*call.sampler, a.db);
}
CommandAnswer open_sounds_folder(CommandCall& call) {
  return commands::open_sounds_folder(app_data_dir(), [&](const std::filesystem::path& folder) {
    return call.services->launcher->start(platform::SystemProgram::Explorer, folder);
  });
}

}  // namespace body

}  // namespace quorvel::studio::commands
