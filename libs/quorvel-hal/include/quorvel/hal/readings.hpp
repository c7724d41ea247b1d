#pragma once
// One raw reading of a console's panel and its comparison with the state model.
//
// While a motorised fader is being moved by its motor, readings near the target are the motor's
// own travel and not a hand on the fader. Per fader a reading meets one of three states:
//   driven  (motor_pending set)  readings more than 5 away are ignored; one within 5 settles it;
//   settled (motor_settled set)  readings within 5 are ignored; one further away frees the fader
//                                and is handled as a free reading;
//   free    (neither)            a position that differs from the previous reading is a volume.

#include <array>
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

// Writes the reading into `state` and returns what changed: ButtonDown (ascending), then ButtonUp
// (ascending), then VolumeChanged in fader order, then EncoderChanged in knob order, all with
// origin Hardware. Buttons, faders and knobs the caps do not list are left out.
std::vector<DeviceEvent> diff_reading(DeviceState& state, const PanelReading& reading,
                                      const DeviceCaps& caps);

}  // namespace quorvel::hal
