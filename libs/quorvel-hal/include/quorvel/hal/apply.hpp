#pragma once
// Checking a command against a console's capabilities and applying it to the console's state
// model, and the planning of the faders' motors after new levels were written. Plain functions:
// no I/O, no clock (the time of a write is handed in), no state of their own.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/hal/caps.hpp"
#include "quorvel/hal/commands.hpp"
#include "quorvel/hal/effects.hpp"
#include "quorvel/hal/errors.hpp"
#include "quorvel/hal/events.hpp"
#include "quorvel/hal/state.hpp"

namespace quorvel::hal {

// Unsupported "{model} does not support {what}", the model by its display name.
DeviceError unsupported_error(const DeviceCaps& caps, std::string_view what);

// Nothing when every field is within its range, else "{label} out of range" for the first field
// that is not (in field order, the ten EQ bands in order).
std::optional<std::string> check_mic_fx(const MicFx& fx);

// Whether the console can take the command: nothing, or the refusal.
std::optional<DeviceError> check_caps(const DeviceCommand& command, const DeviceCaps& caps);

// Checks the command, then applies it to `state`: the changes in the order they happened (empty
// when the state already held what was asked), or the refusal with `state` untouched.
DeviceResult<std::vector<DeviceEvent>> apply_to_model(DeviceState& state,
                                                      const DeviceCommand& command,
                                                      const DeviceCaps& caps);

// The level of the channel on each fader A..D (0 for a channel without a volume).
std::array<std::uint8_t, 4> fader_levels(const DeviceState& state);

// Plans the motors after the fader levels were written, at `now`, to a console with motorised
// faders: a fader whose last reading lies within 5 of its level is settled there, any other fader
// (every fader before the first reading) is driven to its level, its travel starting at `now`.
void plan_fader_motors(DeviceState& state, base::Instant now);

// How far a raw fader position lies from a target level, either way.
constexpr int motor_distance(std::uint8_t raw, std::uint8_t target) {
  const int distance = int{raw} - int{target};
  return distance < 0 ? -distance : distance;
}

// Whether a raw fader position lies within 5 of a target level, either way.
constexpr bool within_motor_window(std::uint8_t raw, std::uint8_t target) {
  return motor_distance(raw, target) <= 5;
}

}  // namespace quorvel::hal
