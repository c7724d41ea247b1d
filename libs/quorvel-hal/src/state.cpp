/*
 * Defines the JSON form of the device state and its saved wrapper, and builds the state a device
 * model starts from. Reading and writing use separate records, because some fields may be missing
 * from older text and others are written but not read. The starting state comes from the model's
 * caps, so it holds volumes, gains, knobs and routes only for parts the model has.
 */
#include "quorvel/hal/state.hpp"

#include "quorvel/base/json.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace quorvel::hal {

namespace json = base::json;

namespace {

// The fields of DeviceState in their JSON order. Read back, the three fields that came later may
// be missing (they keep their defaults); the microphone level is a live reading that answers
// carry and nothing reads back.
json::Record device_state_record(bool reading) {
  using S = DeviceState;
  // Writing marks these fields required and reading marks them defaulted, so text without them
  // still loads.
  const json::Presence later = reading ? json::defaulted : json::required;
  std::vector<json::FieldInfo> fields = {
      json::field<&S::volumes>("volumes"),
      json::field<&S::fader_channels>("fader_channels"),
      json::field<&S::fader_muted>("fader_muted"),
      json::field<&S::cough_muted>("cough_muted"),
      json::field<&S::mic_type>("mic_type"),
      json::field<&S::mic_gain_db>("mic_gain_db"),
      json::field<&S::encoders>("encoders"),
      json::field<&S::pressed>("pressed"),
      json::field<&S::routing>("routing"),
      json::field<&S::mic_processing_bypassed>("mic_processing_bypassed", later),
      json::field<&S::mic_fx>("mic_fx"),
      json::field<&S::voice_fx>("voice_fx"),
      json::field<&S::lighting>("lighting"),
      json::field<&S::fader_meter>("fader_meter", later),
      json::field<&S::app_lights>("app_lights", later),
  };
  // Added last and only for writing, which keeps the order of the other fields the same in both
  // records.
  if (!reading) fields.push_back(json::field<&S::mic_level>("mic_level"));
  return json::record<S>("DeviceState", fields);
}

}  // namespace

const json::Record& DeviceState::json_read_record() {
  static const json::Record r = device_state_record(true);
  return r;
}

const json::Record& DeviceState::json_write_record() {
  static const json::Record r = device_state_record(false);
  return r;
}

// Builds the routing a device starts with: a fixed table, cut down to the inputs and outputs in
// the caps. For a device with only the Mic input and the Headphones output, Mic ends with no
// outputs, since its row does not list Headphones.
Routing default_routing(const DeviceCaps& caps) {
  using I = RouteInput;
  using O = RouteOutput;
  static const std::pair<I, std::vector<O>> table[] = {
      {I::Mic, {O::BroadcastMix, O::ChatMic, O::Sampler, O::LineOut}},
      {I::Chat, {O::Headphones, O::LineOut}},
      {I::Music, {O::Headphones, O::BroadcastMix, O::LineOut}},
      {I::Game, {O::Headphones, O::BroadcastMix, O::LineOut}},
      {I::Console, {O::Headphones, O::BroadcastMix, O::LineOut}},
      {I::LineIn, {O::Headphones}},
      {I::System, {O::Headphones, O::LineOut}},
      {I::Samples, {O::Headphones, O::BroadcastMix, O::ChatMic, O::LineOut}},
  };
  auto has = [](const auto& list, auto v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  Routing routing;
  for (const auto& [input, outputs] : table) {
    if (!has(caps.route_inputs, input)) continue;
    // The entry is made before any output is tested, so a supported input is present even when its
    // set stays empty.
    std::set<O>& kept = routing[input];
    for (O o : outputs) {
      if (has(caps.route_outputs, o)) kept.insert(o);
    }
  }
  return routing;
}

// Gives the state assumed for a device before anything has changed it. Tests that expect no event
// for an unchanged value depend on these numbers.
DeviceState initial_device_state(const DeviceCaps& caps) {
  DeviceState s;
  for (VolumeChannel c : caps.channels) s.volumes.insert_or_assign(c, std::uint8_t{191});
  // Takes 40 dB, or the device's maximum if that is lower: a maximum of 72 gives 40, a maximum of
  // 30 gives 30. Each mic type keeps its own gain.
  const std::uint8_t gain = std::min<std::uint8_t>(caps.mic_analog_gain.max_db, 40);
  for (MicType t : caps.mic_types) s.mic_gain_db.insert_or_assign(t, gain);
  for (Knob k : caps.encoders) s.encoders.insert_or_assign(k, std::int8_t{0});
  s.routing = default_routing(caps);
  // Listed in the order of faders A to D. The four channels must differ, since a channel may sit
  // on only one fader.
  s.fader_channels = {VolumeChannel::Mic, VolumeChannel::Music, VolumeChannel::Chat,
                      VolumeChannel::System};
  s.fader_muted = {false, false, false, false};
  s.mic_type = MicType::Dynamic;
  s.fader_meter = true;
  return s;
}

const json::Record& SavedState::json_read_record() {
  using S = SavedState;
  // The confirmation may be missing, and then keeps its default; the other three fields are given
  // no such allowance.
  static const json::Record r = json::record<S>(
      "SavedState",
      {
          json::field<&S::serial>("serial"),
          json::field<&S::saved_unix>("saved_unix"),
          json::field<&S::state>("state"),
          json::field<&S::phantom_power_confirmed>("phantom_power_confirmed", json::defaulted),
      });
  return r;
}

// Chooses whether the phantom power confirmation is written. Leaving it out is valid for
// json_read_record, where the field is defaulted. Two records are kept because each is fixed once
// built, and a single static would hold on to the first caller's choice.
const json::Record& SavedState::json_write_record(bool with_consent) {
  using S = SavedState;
  static const json::Record without =
      json::record<S>("SavedState", {
                                        json::field<&S::serial>("serial"),
                                        json::field<&S::saved_unix>("saved_unix"),
                                        json::field<&S::state>("state"),
                                    });
  static const json::Record with = json::record<S>(
      "SavedState", {
                        json::field<&S::serial>("serial"),
                        json::field<&S::saved_unix>("saved_unix"),
                        json::field<&S::state>("state"),
                        json::field<&S::phantom_power_confirmed>("phantom_power_confirmed"),
                    });
  return with_consent ? with : without;
}

// Failures come back in the result; read_saved_state_file turns them into an empty optional.
json::Result<SavedState> saved_state_from_text(std::string_view text) {
  return json::from_text<SavedState>(text);
}

}  // namespace quorvel::hal
