#pragma once
// Microphone processing settings and voice effect switches of a console. The records take any
// value of their widths; the ranges a console accepts are checked when a command is applied.

#include <array>
#include <cstdint>

#include "quorvel/base/json_fwd.hpp"

namespace quorvel::hal {

struct MicFx {
  bool gate_on = false;
  std::int8_t gate_threshold = 0;
  std::uint8_t gate_attenuation = 0;
  std::int8_t comp_threshold = 0;
  std::uint8_t comp_ratio = 0;
  std::int8_t comp_makeup = 0;
  // Gain of each of the ten equaliser bands, band 1 first.
  std::array<std::int8_t, 10> eq{};
  std::uint8_t deesser = 0;

  // The settings that stand for bypassed processing: gate off at -59, everything else 0.
  static MicFx bypass() {
    MicFx fx;
    fx.gate_threshold = -59;
    return fx;
  }

  friend bool operator==(const MicFx&, const MicFx&) = default;
  static const base::json::Record& json_record();
};

struct VoiceFx {
  bool on = false;
  bool megaphone = false;
  bool robot = false;
  bool hardtune = false;
  std::uint8_t gender_range = 0;

  friend bool operator==(const VoiceFx&, const VoiceFx&) = default;
  static const base::json::Record& json_record();
};

}  // namespace quorvel::hal
