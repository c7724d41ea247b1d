#pragma once
// The page's sampler commands as plain functions over the managed `Sampler`: the status answer,
// six actions that only post a command, the assignment that waits for the sampler thread, and
// opening the Sounds folder. The command dispatcher extracts the arguments and finds the state.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/base/clock.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/studio/sampler/sampler.hpp"

namespace quorvel::studio::commands {

// JSON text of the reply, or the rejection text.
using CommandAnswer = std::expected<std::string, std::string>;

inline constexpr std::chrono::seconds assign_deadline{30};
inline constexpr std::string_view sampler_no_answer_text = "the sampler did not answer";

// Writes the member "folder" of an object being written.
void write_folder_field(base::json::Writer& w, std::string_view folder);

// The reply of `sampler_status` for a status snapshot.
std::string sampler_status_json(const SamplerStatus& status);

CommandAnswer sampler_status(const Sampler& sampler);
CommandAnswer sampler_pad(Sampler& sampler, std::uint64_t bank, std::uint64_t pad);
CommandAnswer sampler_bank(Sampler& sampler, std::uint64_t bank);
CommandAnswer sampler_stop_all(Sampler& sampler);
CommandAnswer sampler_set_output(Sampler& sampler, std::string name);
CommandAnswer sampler_set_volume(Sampler& sampler, float db);
// Blocks (on the dispatcher's pool) for up to 30 s on `clock` for the sampler thread's answer.
CommandAnswer sampler_assign(Sampler& sampler, std::uint64_t bank, std::uint64_t pad,
                             std::optional<std::string> path,
                             const base::Clock& clock = base::real_clock());

// Shows a folder in the system's file browser (the platform's one by default).
using FolderLauncher =
    std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// Creates <data>\Sounds with its parents ("{folder}: {system text}" on failure) and shows it.
CommandAnswer open_sounds_folder(const std::filesystem::path& data_dir,
                                 const FolderLauncher& launch);
CommandAnswer open_sounds_folder();

}  // namespace quorvel::studio::commands
