/*
 * Loads and saves the sampler settings and turns their decibel values into gains. Loading gives a
 * usable Config whatever the file holds: unreadable text leaves the defaults, and the sizes, the
 * bank and the volume are then brought into range.
 */
#include "quorvel/studio/sampler/config.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "quorvel/base/files.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/studio/core/data_folder.hpp"

namespace quorvel::studio {

namespace json = base::json;

const json::Record& Config::json_record() {
  static const json::Record r =
      json::record<Config>("Config", {
                                         json::field<&Config::output>("output"),
                                         json::field<&Config::volume_db>("volume_db"),
                                         json::field<&Config::bank>("bank"),
                                         json::field<&Config::pads>("pads"),
                                     });
  return r;
}

float clamp_sampler_db(float db, float otherwise) {
  // NaN is caught first because clamp would hand it back unchanged.
  if (std::isnan(db)) return otherwise;
  return std::clamp(db, sampler_min_db, sampler_max_db);  // an infinity is one of the two ends
}

float sampler_gain(float db) {
  // The lowest setting means silence, not a very small gain. Above it, -20 dB gives 0.1 and 0 dB
  // gives 1.
  if (db <= sampler_min_db) return 0.0f;
  return static_cast<float>(std::pow(10.0, static_cast<double>(db) / 20.0));
}

std::filesystem::path sampler_config_path(const std::filesystem::path& data_dir) {
  return data_dir / "studio" / "sampler.json";
}

std::filesystem::path sampler_config_path() {
  return sampler_config_path(app_data_dir());
}

Config load_sampler_config(const std::filesystem::path& file, StoredState* state) {
  Config config;
  StoredText stored = read_stored_text(file);
  if (stored.state == StoredState::valid) {
    if (auto read = json::from_text<Config>(stored.text)) {
      config = std::move(*read);
    } else {
      // The text was there but is no Config. The defaults stay, and the caller can tell this case
      // from a good file through `state`.
      stored.state = StoredState::invalid;
    }
  }
  if (state != nullptr) *state = stored.state;
  // Cuts surplus banks and pads and fills up missing ones, so any index below sampler_banks and
  // sampler_pads is valid afterwards.
  config.pads.resize(sampler_banks);
  for (auto& bank : config.pads) bank.resize(sampler_pads);
  if (config.bank > sampler_banks - 1) config.bank = sampler_banks - 1;
  config.volume_db = clamp_sampler_db(config.volume_db, Config{}.volume_db);
  return config;
}

Config load_sampler_config() {
  return load_sampler_config(sampler_config_path());
}

// A failed write is only logged; the caller is not told.
void save_sampler_config(const Config& config, const std::filesystem::path& file) {
  if (auto written = base::write_json_atomic(file, config); !written) {
    base::log::warn("quorvel_studio::sampler", "sampler settings not saved: {}",
                    written.error().text());
  }
}

void save_sampler_config(const Config& config) {
  save_sampler_config(config, sampler_config_path());
}

}  // namespace quorvel::studio
