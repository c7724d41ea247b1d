#pragma once
// The colours of a console's lights. An Rgb is the JSON array [red, green, blue], never an object;
// a Lighting is an object of its six fields (or the array of them in order).

#include <array>
#include <cstdint>

#include "quorvel/base/json_fwd.hpp"

namespace quorvel::hal {

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  friend bool operator==(const Rgb&, const Rgb&) = default;
  static const base::json::Record& json_record();
};

struct Lighting {
  // Top and bottom colour of each fader's light strip, faders A to D.
  std::array<Rgb, 4> fader_top{};
  std::array<Rgb, 4> fader_bottom{};
  Rgb button_on;
  Rgb button_off;
  Rgb encoder;
  Rgb accent;

  friend bool operator==(const Lighting&, const Lighting&) = default;
  static const base::json::Record& json_record();
};

}  // namespace quorvel::hal
