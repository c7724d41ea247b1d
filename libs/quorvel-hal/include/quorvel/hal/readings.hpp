#pragma once
// One raw reading of a console's panel and its comparison with the state model.
//
// While a motorised fader is being moved by its motor, readings near the target are the motor's
// own travel and not a hand on the fader. Per fader a reading meets one of three states:
//   driven  (motor_pending set)  readings more than 5 away are ignored; one within 5 settles it;
//                                the travel ends when the motor has had the time of a full travel
//                                with a margin, or when the readings have stopped coming nearer
//                                to the target (a hand holds the fader, or the motor is blocked):
//                                the fader is free and that reading is its level;
//   settled (motor_settled set)  readings within 5 are ignored; one further away frees the fader
//                                and is handled as a free reading;
//   free    (neither)            a position that differs from the previous reading is a volume.

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <vector>

#include "quorvel/hal/caps.hpp"
#include "quorvel/hal/events.hpp"
#include "quorvel/hal/state.hpp"

namespace quorvel::hal {

struct PanelReading {
  // Buttons held at the time of the reading.
  std::set<PanelButton> pressed;
  // Raw fader positions, faders A..D.
  std::array<std::uint8_t, 4> faders{};
  // Raw knob values, Pitch, Gender, Reverb, Echo.
  std::array<std::int8_t, 4> encoders{};

  friend bool operator==(const PanelReading&, const PanelReading&) = default;
};

// A motor takes at most this long to move a fader from one end to the other.
inline constexpr std::chrono::milliseconds motor_full_travel{1000};
// A driven fader's travel ends at the latest this long after its level was written: the full
// travel with half of it again as a margin.
inline constexpr std::chrono::milliseconds motor_travel_limit = motor_full_travel * 3 / 2;
// A driven fader whose readings have come no nearer to the target for this long (three panel
// readings) is no longer moved by its motor.
inline constexpr std::chrono::milliseconds motor_stall_time{300};

// Writes the reading, taken at `now`, into `state` and returns what changed: ButtonDown
// (ascending), then ButtonUp (ascending), then VolumeChanged in fader order, then EncoderChanged
// in knob order, all with origin Hardware. Buttons, faders and knobs the caps do not list are
// left out.
std::vector<DeviceEvent> diff_reading(DeviceState& state, const PanelReading& reading,
                                      const DeviceCaps& caps, base::Instant now);

}  // namespace quorvel::hal
