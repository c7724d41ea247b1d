#pragma once
// DeviceCommand: one change that the page asks of the connected console. The page sends it as an
// externally tagged JSON value ({"SetRoute": {"input": ..., "output": ..., "enabled": ...}},
// "BypassMicProcessing", {"SetLighting": <Lighting>}); from_json checks its form and types only.
// Whether the open console has the named parts and accepts the values is checked when the
// command is applied.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "quorvel/base/json_error.hpp"
#include "quorvel/base/json_fwd.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/hal/effects.hpp"
#include "quorvel/hal/enums.hpp"
#include "quorvel/hal/lighting.hpp"
#include "quorvel/hal/tagged.hpp"

namespace quorvel::hal {

// The variants' data, one type each (reached as DeviceCommand::SetVolume and so on). They stand
// outside DeviceCommand so that they are complete types where the variant is declared.
namespace command {

using Shape = tagged::Shape;

struct SetVolume {
  static constexpr std::string_view tagged_name = "SetVolume";
  static constexpr Shape tagged_shape = Shape::fields;
  VolumeChannel channel{};
  std::uint8_t value = 0;
  friend bool operator==(const SetVolume&, const SetVolume&) = default;
  static const base::json::Record& json_record();
};
struct AssignFader {
  static constexpr std::string_view tagged_name = "AssignFader";
  static constexpr Shape tagged_shape = Shape::fields;
  Fader fader{};
  VolumeChannel channel{};
  friend bool operator==(const AssignFader&, const AssignFader&) = default;
  static const base::json::Record& json_record();
};
struct SetFaderMute {
  static constexpr std::string_view tagged_name = "SetFaderMute";
  static constexpr Shape tagged_shape = Shape::fields;
  Fader fader{};
  bool muted = false;
  friend bool operator==(const SetFaderMute&, const SetFaderMute&) = default;
  static const base::json::Record& json_record();
};
struct SetCoughMute {
  static constexpr std::string_view tagged_name = "SetCoughMute";
  static constexpr Shape tagged_shape = Shape::fields;
  bool muted = false;
  friend bool operator==(const SetCoughMute&, const SetCoughMute&) = default;
  static const base::json::Record& json_record();
};
struct SetMicType {
  static constexpr std::string_view tagged_name = "SetMicType";
  static constexpr Shape tagged_shape = Shape::fields;
  MicType mic_type{};
  // The user's consent to switch on +48 V phantom power (which "Condenser" does).
  bool confirm_phantom_power = false;
  friend bool operator==(const SetMicType&, const SetMicType&) = default;
  static const base::json::Record& json_record();
};
struct SetMicGain {
  static constexpr std::string_view tagged_name = "SetMicGain";
  static constexpr Shape tagged_shape = Shape::fields;
  MicType mic_type{};
  std::uint8_t gain_db = 0;
  friend bool operator==(const SetMicGain&, const SetMicGain&) = default;
  static const base::json::Record& json_record();
};
struct SetEncoder {
  static constexpr std::string_view tagged_name = "SetEncoder";
  static constexpr Shape tagged_shape = Shape::fields;
  Knob encoder{};
  std::int8_t value = 0;
  friend bool operator==(const SetEncoder&, const SetEncoder&) = default;
  static const base::json::Record& json_record();
};
struct SetRoute {
  static constexpr std::string_view tagged_name = "SetRoute";
  static constexpr Shape tagged_shape = Shape::fields;
  RouteInput input{};
  RouteOutput output{};
  bool enabled = false;
  friend bool operator==(const SetRoute&, const SetRoute&) = default;
  static const base::json::Record& json_record();
};
struct BypassMicProcessing {
  static constexpr std::string_view tagged_name = "BypassMicProcessing";
  static constexpr Shape tagged_shape = Shape::unit;
  friend bool operator==(const BypassMicProcessing&, const BypassMicProcessing&) = default;
};
struct SetLighting {
  static constexpr std::string_view tagged_name = "SetLighting";
  static constexpr Shape tagged_shape = Shape::newtype;
  Lighting value;
  friend bool operator==(const SetLighting&, const SetLighting&) = default;
};
struct SetFaderMeter {
  static constexpr std::string_view tagged_name = "SetFaderMeter";
  static constexpr Shape tagged_shape = Shape::fields;
  bool on = false;
  friend bool operator==(const SetFaderMeter&, const SetFaderMeter&) = default;
  static const base::json::Record& json_record();
};
struct SetAppLights {
  static constexpr std::string_view tagged_name = "SetAppLights";
  static constexpr Shape tagged_shape = Shape::fields;
  // Light mask: bit n is the panel button of index n.
  std::uint32_t mask = 0;
  friend bool operator==(const SetAppLights&, const SetAppLights&) = default;
  static const base::json::Record& json_record();
};
struct Blackout {
  static constexpr std::string_view tagged_name = "Blackout";
  static constexpr Shape tagged_shape = Shape::fields;
  bool on = false;
  friend bool operator==(const Blackout&, const Blackout&) = default;
  static const base::json::Record& json_record();
};
struct SetMicFx {
  static constexpr std::string_view tagged_name = "SetMicFx";
  static constexpr Shape tagged_shape = Shape::newtype;
  MicFx value;
  friend bool operator==(const SetMicFx&, const SetMicFx&) = default;
};
struct SetVoiceFx {
  static constexpr std::string_view tagged_name = "SetVoiceFx";
  static constexpr Shape tagged_shape = Shape::newtype;
  VoiceFx value;
  friend bool operator==(const SetVoiceFx&, const SetVoiceFx&) = default;
};

}  // namespace command

struct DeviceCommand {
  using SetVolume = command::SetVolume;
  using AssignFader = command::AssignFader;
  using SetFaderMute = command::SetFaderMute;
  using SetCoughMute = command::SetCoughMute;
  using SetMicType = command::SetMicType;
  using SetMicGain = command::SetMicGain;
  using SetEncoder = command::SetEncoder;
  using SetRoute = command::SetRoute;
  using BypassMicProcessing = command::BypassMicProcessing;
  using SetLighting = command::SetLighting;
  using SetFaderMeter = command::SetFaderMeter;
  using SetAppLights = command::SetAppLights;
  using Blackout = command::Blackout;
  using SetMicFx = command::SetMicFx;
  using SetVoiceFx = command::SetVoiceFx;

  // The 15 variants in index order.
  using Variant = std::variant<SetVolume, AssignFader, SetFaderMute, SetCoughMute, SetMicType,
                               SetMicGain, SetEncoder, SetRoute, BypassMicProcessing, SetLighting,
                               SetFaderMeter, SetAppLights, Blackout, SetMicFx, SetVoiceFx>;

  Variant value;

  // The variant's index (0 "SetVolume" ... 14 "SetVoiceFx") and name.
  std::size_t index() const noexcept { return value.index(); }
  std::string_view name() const noexcept { return tagged::names_of_variant<Variant>[index()]; }

  // Reads the page's argument "cmd"; the failure is the reader's message (no position).
  static base::json::Result<DeviceCommand> from_json(const base::json::Value& v);

  friend bool operator==(const DeviceCommand&, const DeviceCommand&) = default;
};

// The command as log lines show it: "SetVolume { channel: Mic, value: 191 }",
// "BypassMicProcessing", "SetMicFx(MicFx { gate_on: false, ... })".
std::string diagnostic_text(const DeviceCommand& command);

}  // namespace quorvel::hal
