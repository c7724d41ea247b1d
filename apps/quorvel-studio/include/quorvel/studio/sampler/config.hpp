#pragma once
// The sampler's settings file, sampler.json in the studio folder: the output device, the volume,
// the current bank and the file of each of the 3 x 4 pads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/base/json_fwd.hpp"
#include "quorvel/studio/core/stored_file.hpp"

namespace quorvel::studio {

inline constexpr std::size_t sampler_banks = 3;
inline constexpr std::size_t sampler_pads = 4;
inline constexpr float sampler_min_db = -60.0f;
inline constexpr float sampler_max_db = 12.0f;

using PadPaths = std::vector<std::vector<std::optional<std::filesystem::path>>>;

struct Config {
  std::optional<std::string> output;  // null: the default device
  float volume_db = 0.0f;
  std::uint64_t bank = 0;
  PadPaths pads =
      PadPaths(sampler_banks, std::vector<std::optional<std::filesystem::path>>(sampler_pads));

  static const base::json::Record& json_record();
};

// The volume kept within -60..+12 dB: minus infinity is the floor, plus infinity the ceiling, and
// not-a-number, which is no volume, gives `otherwise` (the volume as it was).
float clamp_sampler_db(float db, float otherwise);
// The linear gain of a volume: 0 at -60 dB and below, else 10^(db / 20).
float sampler_gain(float db);

// <data>\studio\sampler.json.
std::filesystem::path sampler_config_path(const std::filesystem::path& data_dir);
std::filesystem::path sampler_config_path();

// Reads the file; always succeeds: missing, unreadable or invalid files give the defaults (`state`,
// when given, says which). The result always has 3 banks of 4 pads, a bank of at most 2 and a
// volume within -60..+12 dB.
Config load_sampler_config(const std::filesystem::path& file, StoredState* state = nullptr);
Config load_sampler_config();

// Writes the file through a temporary file beside it; a failure is logged as a warning.
void save_sampler_config(const Config& config, const std::filesystem::path& file);
void save_sampler_config(const Config& config);

}  // namespace quorvel::studio
