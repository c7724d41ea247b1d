#include "quorvel/hal/readings.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "entries.hpp"
#include "quorvel/hal/apply.hpp"

namespace quorvel::hal {

namespace {

void diff_buttons(DeviceState& state, const PanelReading& reading, const DeviceCaps& caps,
                  std::vector<DeviceEvent>& events) {
  std::set<PanelButton> held;
  for (PanelButton b : reading.pressed) {
    if (std::find(caps.buttons.begin(), caps.buttons.end(), b) != caps.buttons.end()) {
      held.insert(b);
    }
  }
  for (PanelButton b : held) {
    if (!state.pressed.contains(b)) events.push_back(event::ButtonDown{b});
  }
  for (PanelButton b : state.pressed) {
    if (!held.contains(b)) events.push_back(event::ButtonUp{b});
  }
  state.pressed = std::move(held);
}

enum class Travel : std::uint8_t {
  Going,    // still the motor's travel: no event
  Arrived,  // within 5 of the target: settled there, no event
  Ended,    // the motor no longer moves the fader: the reading is its level
};

// A reading of fader f while its motor drives it to `target`.
Travel follow_motor(DeviceState& state, std::size_t f, std::uint8_t raw, std::uint8_t target,
                    base::Instant now) {
  std::optional<MotorTravel>& travel = state.motor_travel[f];
  if (within_motor_window(raw, target)) {
    state.motor_pending[f].reset();
    state.motor_settled[f] = target;
    travel.reset();
    return Travel::Arrived;
  }
  // A target set without a planned travel is followed from its first reading.
  if (!travel) travel = MotorTravel{now, MotorTravel{}.nearest, now};
  if (const int distance = motor_distance(raw, target); distance < travel->nearest) {
    travel->nearest = distance;
    travel->nearer_at = now;
  }
  if (now - travel->since < motor_travel_limit && now - travel->nearer_at < motor_stall_time) {
    return Travel::Going;
  }
  state.motor_pending[f].reset();
  travel.reset();
  return Travel::Ended;
}

// Whether the reading of fader f is the motor's travel, or no movement, rather than a new level.
bool fader_is_quiet(DeviceState& state, std::size_t f, std::uint8_t raw,
                    const std::optional<std::array<std::uint8_t, 4>>& prev, const DeviceCaps& caps,
                    base::Instant now) {
  if (const std::optional<std::uint8_t> target = state.motor_pending[f]) {
    // A travel that ended leaves the fader where the motor could not take it, whatever the
    // previous reading showed: the position is the level.
    return follow_motor(state, f, raw, *target, now) != Travel::Ended;
  }
  if (const std::optional<std::uint8_t> target = state.motor_settled[f]) {
    if (within_motor_window(raw, *target)) return true;
    state.motor_settled[f].reset();
  }
  // The first reading of a motorised model is skipped: the faders may still be on their way.
  if (!prev) return caps.motorized_faders;
  return raw == (*prev)[f];
}

void diff_faders(DeviceState& state, const PanelReading& reading, const DeviceCaps& caps,
                 base::Instant now, std::vector<DeviceEvent>& events) {
  const std::optional<std::array<std::uint8_t, 4>> prev = state.last_raw_faders;
  for (Fader fader : caps.faders) {
    const auto f = static_cast<std::size_t>(fader);
    const std::uint8_t raw = reading.faders[f];
    if (fader_is_quiet(state, f, raw, prev, caps, now)) continue;
    const VolumeChannel channel = state.fader_channels[f];
    if (!detail::set_entry(state.volumes, channel, raw)) continue;
    events.push_back(event::VolumeChanged{channel, raw, ChangeOrigin::Hardware});
  }
  state.last_raw_faders = reading.faders;
}

void diff_knobs(DeviceState& state, const PanelReading& reading, const DeviceCaps& caps,
                std::vector<DeviceEvent>& events) {
  for (Knob knob : caps.encoders) {
    const std::int8_t value = reading.encoders[static_cast<std::size_t>(knob)];
    if (!detail::set_entry(state.encoders, knob, value)) continue;
    events.push_back(event::EncoderChanged{knob, value, ChangeOrigin::Hardware});
  }
}

}  // namespace

std::vector<DeviceEvent> diff_reading(DeviceState& state, const PanelReading& reading,
                                      const DeviceCaps& caps, base::Instant now) {
  std::vector<DeviceEvent> events;
  diff_buttons(state, reading, caps, events);
  diff_faders(state, reading, caps, now, events);
  diff_knobs(state, reading, caps, events);
  return events;
}

}  // namespace quorvel::hal
