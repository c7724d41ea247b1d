#pragma once
// DeviceState: the model of one console's state, and SavedState, the content of "state.json".
//
// Both writers (pretty for the file, compact for the console status) write the sixteen fields
// below in order, maps and sets in index order and absent optional records as null. The reader
// knows only the first fifteen: "mic_level" is a reading of the console, never taken back from a
// file, so a "mic_level" key is skipped like any undefined key and the array form holds at most
// fifteen elements ("struct DeviceState with 15 elements").

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "quorvel/base/clock.hpp"
#include "quorvel/base/json_error.hpp"
#include "quorvel/base/json_fwd.hpp"
#include "quorvel/hal/caps.hpp"
#include "quorvel/hal/effects.hpp"
#include "quorvel/hal/enums.hpp"
#include "quorvel/hal/lighting.hpp"

namespace quorvel::hal {

using Routing = std::map<RouteInput, std::set<RouteOutput>>;

// A motor's travel towards its target, on the clock of the console's readings: when the levels
// were written, how near to the target a reading has come, and when a reading last came nearer.
struct MotorTravel {
  base::Instant since{};
  int nearest = 256;  // farther than any position: no reading yet
  base::Instant nearer_at{};
  friend bool operator==(const MotorTravel&, const MotorTravel&) = default;
};

struct DeviceState {
  std::map<VolumeChannel, std::uint8_t> volumes;
  // The channel on each fader and its mute, faders A to D.
  std::array<VolumeChannel, 4> fader_channels{};
  std::array<bool, 4> fader_muted{};
  bool cough_muted = false;
  MicType mic_type{};
  std::map<MicType, std::uint8_t> mic_gain_db;
  std::map<Knob, std::int8_t> encoders;
  // The panel buttons held down.
  std::set<PanelButton> pressed;
  // For each routing input, the outputs it feeds. A missing input and an input with no outputs
  // are different states.
  Routing routing;
  bool mic_processing_bypassed = false;
  std::optional<MicFx> mic_fx;
  std::optional<VoiceFx> voice_fx;
  std::optional<Lighting> lighting;
  bool fader_meter = true;
  // Lights driven by the application; bit n is the panel button of index n.
  std::uint32_t app_lights = 0;
  // The raw microphone level last read from the console; written, never read back.
  std::optional<std::uint16_t> mic_level;

  // Working members of the device layer, never in JSON: per fader the level its motor is driven
  // to and the level it reached, the course of the motor's travel while it is driven, and the
  // fader positions of the last reading.
  std::array<std::optional<std::uint8_t>, 4> motor_pending{};
  std::array<std::optional<std::uint8_t>, 4> motor_settled{};
  std::array<std::optional<MotorTravel>, 4> motor_travel{};
  std::optional<std::array<std::uint8_t, 4>> last_raw_faders;

  friend bool operator==(const DeviceState&, const DeviceState&) = default;

  // The field tables: the fifteen fields that are read, and the sixteen that are written.
  static const base::json::Record& json_read_record();
  static const base::json::Record& json_write_record();
};

// The initial routing of a model: a fixed table, keeping only the inputs and outputs the caps
// list (an input whose outputs are all dropped keeps an empty set).
Routing default_routing(const DeviceCaps& caps);

// The state of a console about whose settings nothing is known.
DeviceState initial_device_state(const DeviceCaps& caps);

// The content of "state.json".
struct SavedState {
  std::optional<std::string> serial;
  // Seconds since 1970-01-01 UTC when the state was written.
  std::uint64_t saved_unix = 0;
  DeviceState state;
  // The user agreed to +48 V phantom power for this state: only then is a saved "Condenser"
  // restored. Written after "state", and only when true, so that files written without it read
  // as before (no consent).
  bool phantom_power_confirmed = false;

  friend bool operator==(const SavedState&, const SavedState&) = default;
  // The reader knows all four keys; the writer leaves the consent out unless it was given.
  static const base::json::Record& json_read_record();
  static const base::json::Record& json_write_record(bool with_consent);
};

// A saved state from the whole text of a "state.json" (white space only after it), or the
// reader's failure.
base::json::Result<SavedState> saved_state_from_text(std::string_view text);

}  // namespace quorvel::hal

namespace quorvel::base::json {

// DeviceState reads through one table and writes through the other.
template <>
struct Traits<hal::DeviceState> : TraitsBase {
  static bool read(TextIn& in, hal::DeviceState& out) {
    return read_record(in, hal::DeviceState::json_read_record(), &out);
  }
  static bool read(ValueIn& in, const Value& v, hal::DeviceState& out) {
    return read_record(in, v, hal::DeviceState::json_read_record(), &out);
  }
  static void write(Writer& w, const hal::DeviceState& s) {
    write_record(w, hal::DeviceState::json_write_record(), &s);
  }
};

template <>
struct Traits<hal::SavedState> : TraitsBase {
  static bool read(TextIn& in, hal::SavedState& out) {
    return read_record(in, hal::SavedState::json_read_record(), &out);
  }
  static bool read(ValueIn& in, const Value& v, hal::SavedState& out) {
    return read_record(in, v, hal::SavedState::json_read_record(), &out);
  }
  static void write(Writer& w, const hal::SavedState& s) {
    write_record(w, hal::SavedState::json_write_record(s.phantom_power_confirmed), &s);
  }
};

}  // namespace quorvel::base::json
