#pragma once
// What a console model offers (DeviceCaps) and who the open console is (DeviceInfo).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/base/json_fwd.hpp"
#include "quorvel/hal/enums.hpp"

namespace quorvel::hal {

// An analog gain range in whole decibels, inclusive at both ends.
struct GainRange {
  std::uint8_t min_db = 0;
  std::uint8_t max_db = 0;

  bool contains(std::uint8_t db) const noexcept { return min_db <= db && db <= max_db; }
  friend bool operator==(const GainRange&, const GainRange&) = default;
  static const base::json::Record& json_record();
};

struct DeviceCaps {
  DeviceModel model{};
  std::vector<Fader> faders;
  bool motorized_faders = false;
  bool scribble_strips = false;
  bool sampler = false;
  bool voice_effects = false;
  std::vector<Knob> encoders;
  std::vector<PanelButton> buttons;
  std::vector<VolumeChannel> channels;
  std::vector<MicType> mic_types;
  GainRange mic_analog_gain;
  bool phantom_power_48v = false;
  bool rgb_lighting = false;
  std::vector<RouteInput> route_inputs;
  std::vector<RouteOutput> route_outputs;
  bool verified_on_hardware = false;

  // The capabilities of a model; every list in index order.
  static DeviceCaps for_model(DeviceModel model);

  friend bool operator==(const DeviceCaps&, const DeviceCaps&) = default;
  static const base::json::Record& json_record();
};

struct DeviceInfo {
  // The identifier under which the console is known to the device manager.
  std::string id;
  DeviceModel model{};
  std::optional<std::string> serial;
  std::optional<std::string> firmware;
  std::optional<std::string> driver;
  BackendKind backend{};

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
  static const base::json::Record& json_record();
};

}  // namespace quorvel::hal
