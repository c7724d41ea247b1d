/*
 * Checks a command against a device's capabilities, then edits the in-memory state and returns the
 * events that describe the edit. apply_to_model runs Check through check_caps first and visits the
 * command with Apply only when nothing was refused, so a refused command leaves the state
 * untouched. The fader functions read that same state: fader_levels derives a level per fader from
 * the channel assignment and the volumes, and plan_fader_motors compares those levels with the
 * last raw readings to fill the per-fader motor fields.
 */
#include "quorvel/hal/apply.hpp"

#include <algorithm>
#include <cstddef>
#include <variant>

#include <fmt/format.h>

#include "entries.hpp"

namespace quorvel::hal {

namespace {

using namespace command;

// An empty list contains nothing, so a model whose list is empty refuses every value of that kind.
template <class T>
bool listed(const std::vector<T>& list, T value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Index of a fader in the per-fader arrays, with no range check. The enumerators must follow the
// array order from 0, since AssignFader also casts an index back to a Fader.
std::size_t at(Fader f) {
  return static_cast<std::size_t>(f);
}

// Visitor that returns nothing for an accepted command and the first error found otherwise. The
// named overloads win over the template at the end, so a new command type without its own overload
// still compiles and is accepted unchecked.
struct Check {
  const DeviceCaps& caps;
  using Result = std::optional<DeviceError>;

  Result channel(VolumeChannel c) const {
    if (listed(caps.channels, c)) return std::nullopt;
    return unsupported_error(caps, fmt::format("channel {}", name_of(c)));
  }
  Result fader(Fader f) const {
    if (listed(caps.faders, f)) return std::nullopt;
    return unsupported_error(caps, fmt::format("fader {}", name_of(f)));
  }
  Result mic_type(MicType t) const {
    if (listed(caps.mic_types, t)) return std::nullopt;
    return unsupported_error(caps, fmt::format("mic type {}", name_of(t)));
  }

  Result operator()(const SetVolume& c) const { return channel(c.channel); }
  // The fader is tested first, so when both are unsupported the error names the fader.
  Result operator()(const AssignFader& c) const {
    if (auto e = fader(c.fader)) return e;
    return channel(c.channel);
  }
  Result operator()(const SetFaderMute& c) const { return fader(c.fader); }
  Result operator()(const SetMicType& c) const {
    // Support is tested before confirmation: a model without the condenser input answers
    // "unsupported", not a request to confirm phantom power.
    if (auto e = mic_type(c.mic_type)) return e;
    // Asked for whenever the condenser input is chosen, also when it already is.
    if (c.mic_type == MicType::Condenser && !c.confirm_phantom_power) {
      return DeviceError::phantom_power_unconfirmed();
    }
    return std::nullopt;
  }
  Result operator()(const SetMicGain& c) const {
    if (auto e = mic_type(c.mic_type)) return e;
    // One range serves all mic types. With the 0 to 72 set by DeviceCaps::for_model, a gain of 80
    // is refused as "analog gain 80 dB outside hardware range 0..=72 dB".
    const GainRange& range = caps.mic_analog_gain;
    if (range.contains(c.gain_db)) return std::nullopt;
    return DeviceError::invalid_value(
        fmt::format("analog gain {} dB outside hardware range {}..={} dB", c.gain_db, range.min_db,
                    range.max_db));
  }
  Result operator()(const SetEncoder& c) const {
    if (listed(caps.encoders, c.encoder)) return std::nullopt;
    return unsupported_error(caps, fmt::format("encoder {}", name_of(c.encoder)));
  }
  Result operator()(const SetRoute& c) const {
    // Both ends must be listed. The error names the pair and does not tell which end was missing.
    if (listed(caps.route_inputs, c.input) && listed(caps.route_outputs, c.output)) {
      return std::nullopt;
    }
    return unsupported_error(caps,
                             fmt::format("route {} -> {}", name_of(c.input), name_of(c.output)));
  }
  Result operator()(const SetMicFx& c) const {
    // The effect limits are the same for every model; `caps` plays no part here.
    if (auto text = check_mic_fx(c.value)) return DeviceError::invalid_value(std::move(*text));
    return std::nullopt;
  }
  Result operator()(const SetVoiceFx& c) const {
    // Comes before the value test, so a model without voice effects reports that even when the
    // gender range is wrong too.
    if (!caps.voice_effects) return unsupported_error(caps, "voice effects");
    const std::uint8_t range = c.value.gender_range;
    if (range == 12 || range == 25 || range == 50) return std::nullopt;
    return DeviceError::invalid_value("gender range must be 12, 25 or 50");
  }
  // SetCoughMute, BypassMicProcessing, SetLighting, SetFaderMeter, SetAppLights and Blackout.
  template <class C>
  Result operator()(const C&) const {
    return std::nullopt;
  }
};

// Visitor that edits the state without validating anything; it relies on Check having accepted the
// command. Events are appended in the order of the edits. Most commands stay silent when the value
// is already set, but BypassMicProcessing, SetLighting, SetFaderMeter and SetMicFx push their
// event every time.
struct Apply {
  DeviceState& state;
  std::vector<DeviceEvent>& events;

  // Sets `slot` to `value`; whether that changed it.
  template <class T>
  static bool change(T& slot, const T& value) {
    if (slot == value) return false;
    slot = value;
    return true;
  }

  void operator()(const SetVolume& c) {
    // A missing entry counts as a change: setting 0 on a channel without one adds it and pushes
    // the event, although fader_levels reads both states as 0.
    if (detail::set_entry(state.volumes, c.channel, c.value)) {
      events.push_back(event::VolumeChanged{c.channel, c.value, ChangeOrigin::Software});
    }
  }
  void operator()(const AssignFader& c) {
    // A reference into the array, so it must keep the old channel until the loop has handed it
    // over. With channels a, b, c, d on the four faders, assigning c to the first gives a to the
    // third, then c to the first: c, b, a, d, with two events in that order. A channel that is on
    // no fader replaces the old one with a single event.
    VolumeChannel& target = state.fader_channels[at(c.fader)];
    // Past this return the target holds some other channel, so the loop below cannot match the
    // target fader itself.
    if (target == c.channel) return;
    // The fader that shows the channel now takes over the target's channel, so that no channel
    // is ever on two faders.
    for (std::size_t f = 0; f < state.fader_channels.size(); ++f) {
      if (state.fader_channels[f] != c.channel) continue;
      state.fader_channels[f] = target;
      events.push_back(event::FaderAssigned{static_cast<Fader>(f), target});
      break;
    }
    target = c.channel;
    events.push_back(event::FaderAssigned{c.fader, c.channel});
  }
  void operator()(const SetFaderMute& c) {
    if (change(state.fader_muted[at(c.fader)], c.muted)) {
      events.push_back(event::FaderMuteChanged{c.fader, c.muted});
    }
  }
  void operator()(const SetCoughMute& c) {
    if (change(state.cough_muted, c.muted)) events.push_back(event::CoughMuteChanged{c.muted});
  }
  void operator()(const SetMicType& c) {
    if (change(state.mic_type, c.mic_type)) events.push_back(event::MicTypeChanged{c.mic_type});
  }
  void operator()(const SetMicGain& c) {
    if (detail::set_entry(state.mic_gain_db, c.mic_type, c.gain_db)) {
      events.push_back(event::MicGainChanged{c.mic_type, c.gain_db});
    }
  }
  void operator()(const SetEncoder& c) {
    if (detail::set_entry(state.encoders, c.encoder, c.value)) {
      events.push_back(event::EncoderChanged{c.encoder, c.value, ChangeOrigin::Software});
    }
  }
  void operator()(const SetRoute& c) {
    // Looked up with find, not operator[], so that disabling a route of an unknown input adds no
    // empty entry.
    auto it = state.routing.find(c.input);
    const bool routed = it != state.routing.end() && it->second.contains(c.output);
    if (routed == c.enabled) return;
    if (c.enabled) {
      state.routing[c.input].insert(c.output);
    } else {
      // `it` is valid here: the request is to disable and differs from `routed`, so the route was
      // found. The input's set may be left empty, which reads the same as no entry.
      it->second.erase(c.output);
    }
    events.push_back(event::RouteChanged{c.input, c.output, c.enabled});
  }
  void operator()(const BypassMicProcessing&) {
    // The flag and the effects change together. SetMicFx keeps the same rule by deriving the flag
    // from a comparison with MicFx::bypass().
    state.mic_processing_bypassed = true;
    state.mic_fx = MicFx::bypass();
    events.push_back(event::MicProcessingBypassed{});
  }
  void operator()(const SetLighting& c) {
    state.lighting = c.value;
    events.push_back(event::LightingChanged{});
  }
  void operator()(const SetFaderMeter& c) {
    state.fader_meter = c.on;
    events.push_back(event::FaderMeterChanged{c.on});
  }
  void operator()(const SetAppLights& c) {
    if (change(state.app_lights, c.mask)) events.push_back(event::AppLightsChanged{});
  }
  // Changes nothing in the model; the back-end acts on it.
  void operator()(const Blackout&) {}
  void operator()(const SetMicFx& c) {
    state.mic_fx = c.value;
    // Effects equal to the bypass values leave the same state as BypassMicProcessing; only the
    // event differs.
    state.mic_processing_bypassed = c.value == MicFx::bypass();
    events.push_back(event::MicFxChanged{});
  }
  void operator()(const SetVoiceFx& c) {
    // The slot is an optional, empty until voice effects are first set, so the first command
    // counts as a change whatever its values.
    if (change(state.voice_fx, std::optional<VoiceFx>(c.value))) {
      events.push_back(event::VoiceFxChanged{});
    }
  }
};

}  // namespace

DeviceError unsupported_error(const DeviceCaps& caps, std::string_view what) {
  return DeviceError::unsupported(
      fmt::format("{} does not support {}", display_name(caps.model), what));
}

// Returns a message for the first value outside its limits, in table order, or nothing when all
// fit. Both limits are inclusive: a compressor ratio of 14 passes and 15 gives "compressor ratio
// out of range". The caller decides what kind of error the text becomes.
std::optional<std::string> check_mic_fx(const MicFx& fx) {
  struct Range {
    int value;
    int low;
    int high;
    std::string_view label;
  };
  std::vector<Range> ranges = {
      {fx.gate_threshold, -59, 0, "gate threshold"},
      {fx.gate_attenuation, 0, 100, "gate attenuation"},
      {fx.comp_threshold, -40, 0, "compressor threshold"},
      {fx.comp_ratio, 0, 14, "compressor ratio"},
      {fx.comp_makeup, -6, 24, "make-up gain"},
  };
  // The bands share one label, so the message does not tell which band was out of range.
  for (std::int8_t band : fx.eq) ranges.push_back({band, -9, 9, "EQ gain"});
  ranges.push_back({fx.deesser, 0, 100, "de-esser"});
  for (const Range& r : ranges) {
    if (r.value < r.low || r.value > r.high) return fmt::format("{} out of range", r.label);
  }
  return std::nullopt;
}

// Reads only the command and the capabilities, so it can be asked without a state at hand; an
// empty result means accepted.
std::optional<DeviceError> check_caps(const DeviceCommand& command, const DeviceCaps& caps) {
  return std::visit(Check{caps}, command.value);
}

DeviceResult<std::vector<DeviceEvent>> apply_to_model(DeviceState& state,
                                                      const DeviceCommand& command,
                                                      const DeviceCaps& caps) {
  if (auto refused = check_caps(command, caps)) return std::unexpected(std::move(*refused));
  std::vector<DeviceEvent> events;
  std::visit(Apply{state, events}, command.value);
  return events;
}

std::array<std::uint8_t, 4> fader_levels(const DeviceState& state) {
  std::array<std::uint8_t, 4> levels{};
  for (std::size_t f = 0; f < levels.size(); ++f) {
    auto it = state.volumes.find(state.fader_channels[f]);
    // A channel whose volume was never set counts as 0.
    levels[f] = it == state.volumes.end() ? 0 : it->second;
  }
  return levels;
}

// Starts the motor plan over for all faders. Each one ends up either settled at its level, when
// the last raw reading is already within the motor window, or pending with a fresh travel record;
// never both. Without any raw reading all of them become pending.
void plan_fader_motors(DeviceState& state, base::Instant now) {
  const std::array<std::uint8_t, 4> levels = fader_levels(state);
  for (std::size_t f = 0; f < levels.size(); ++f) {
    const bool close =
        state.last_raw_faders && within_motor_window((*state.last_raw_faders)[f], levels[f]);
    state.motor_pending[f] = close ? std::nullopt : std::optional<std::uint8_t>(levels[f]);
    state.motor_settled[f] = close ? std::optional<std::uint8_t>(levels[f]) : std::nullopt;
    state.motor_travel[f].reset();
    if (close) continue;
    // The default MotorTravel supplies `nearest` for the case without a reading; otherwise the
    // distance at the start replaces it below. Both time fields start at `now`.
    MotorTravel travel{now, MotorTravel{}.nearest, now};
    if (state.last_raw_faders)
      travel.nearest = motor_distance((*state.last_raw_faders)[f], levels[f]);
    state.motor_travel[f] = travel;
  }
}

}  // namespace quorvel::hal
