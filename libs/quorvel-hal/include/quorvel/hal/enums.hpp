#pragma once
// The closed enumerations that name the parts of a console: volume channels, routing inputs and
// outputs, knobs, faders, microphone types, mute-button behaviours, panel buttons, models, change
// origins and back-end kinds.
//
// Each member's value is its index; maps and sets keyed by an enumeration are ordered by it, and a
// light mask uses a panel button's index as its bit number. In JSON every value is its name (case
// and all); it is read from the name or from a one-member object {"Name": null}.
//
// Names that look alike and differ: the volume channel is "Sample", the routing input "Samples"
// and the routing output "Sampler". Channels, inputs and outputs that share a name are distinct
// types with different indices.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quorvel/base/json.hpp"

namespace quorvel::hal {

enum class VolumeChannel : std::uint8_t {
  Mic,
  LineIn,
  Console,
  System,
  Game,
  Chat,
  Sample,
  Music,
  Headphones,
  MicMonitor,
  LineOut,
};
inline constexpr std::array<std::string_view, 11> volume_channel_names{
    "Mic",    "LineIn", "Console",    "System",     "Game",   "Chat",
    "Sample", "Music",  "Headphones", "MicMonitor", "LineOut"};
constexpr std::span<const std::string_view> json_enum_names(VolumeChannel) {
  return volume_channel_names;
}

enum class RouteInput : std::uint8_t { Mic, Chat, Music, Game, Console, LineIn, System, Samples };
inline constexpr std::array<std::string_view, 8> route_input_names{
    "Mic", "Chat", "Music", "Game", "Console", "LineIn", "System", "Samples"};
constexpr std::span<const std::string_view> json_enum_names(RouteInput) {
  return route_input_names;
}

enum class RouteOutput : std::uint8_t { Headphones, BroadcastMix, ChatMic, Sampler, LineOut };
inline constexpr std::array<std::string_view, 5> route_output_names{
    "Headphones", "BroadcastMix", "ChatMic", "Sampler", "LineOut"};
constexpr std::span<const std::string_view> json_enum_names(RouteOutput) {
  return route_output_names;
}

// The effect encoders.
enum class Knob : std::uint8_t { Pitch, Gender, Reverb, Echo };
inline constexpr std::array<std::string_view, 4> knob_names{"Pitch", "Gender", "Reverb", "Echo"};
constexpr std::span<const std::string_view> json_enum_names(Knob) {
  return knob_names;
}

// The faders, left to right.
enum class Fader : std::uint8_t { A, B, C, D };
inline constexpr std::array<std::string_view, 4> fader_names{"A", "B", "C", "D"};
constexpr std::span<const std::string_view> json_enum_names(Fader) {
  return fader_names;
}

// The microphone input; "Condenser" switches on +48 V phantom power.
enum class MicType : std::uint8_t { Dynamic, Condenser, Jack };
inline constexpr std::array<std::string_view, 3> mic_type_names{"Dynamic", "Condenser", "Jack"};
constexpr std::span<const std::string_view> json_enum_names(MicType) {
  return mic_type_names;
}

// How a mute button acts when pressed.
enum class ButtonBehaviour : std::uint8_t { Toggle, PushToTalk, PushToMute };
inline constexpr std::array<std::string_view, 3> button_behaviour_names{"Toggle", "PushToTalk",
                                                                        "PushToMute"};
constexpr std::span<const std::string_view> json_enum_names(ButtonBehaviour) {
  return button_behaviour_names;
}

// The console's 24 buttons; the index is also the bit of the button's light in a light mask.
enum class PanelButton : std::uint8_t {
  Fader1Mute,
  Fader2Mute,
  Fader3Mute,
  Fader4Mute,
  Bleep,
  Cough,
  EffectSelect1,
  EffectSelect2,
  EffectSelect3,
  EffectSelect4,
  EffectSelect5,
  EffectSelect6,
  EffectFx,
  EffectMegaphone,
  EffectRobot,
  EffectHardTune,
  SamplerSelectA,
  SamplerSelectB,
  SamplerSelectC,
  SamplerTopLeft,
  SamplerTopRight,
  SamplerBottomLeft,
  SamplerBottomRight,
  SamplerClear,
};
inline constexpr std::array<std::string_view, 24> panel_button_names{"Fader1Mute",
                                                                     "Fader2Mute",
                                                                     "Fader3Mute",
                                                                     "Fader4Mute",
                                                                     "Bleep",
                                                                     "Cough",
                                                                     "EffectSelect1",
                                                                     "EffectSelect2",
                                                                     "EffectSelect3",
                                                                     "EffectSelect4",
                                                                     "EffectSelect5",
                                                                     "EffectSelect6",
                                                                     "EffectFx",
                                                                     "EffectMegaphone",
                                                                     "EffectRobot",
                                                                     "EffectHardTune",
                                                                     "SamplerSelectA",
                                                                     "SamplerSelectB",
                                                                     "SamplerSelectC",
                                                                     "SamplerTopLeft",
                                                                     "SamplerTopRight",
                                                                     "SamplerBottomLeft",
                                                                     "SamplerBottomRight",
                                                                     "SamplerClear"};
constexpr std::span<const std::string_view> json_enum_names(PanelButton) {
  return panel_button_names;
}

// The bit of a panel button in a light mask (bits 24 to 31 stand for no button).
constexpr std::uint32_t light_bit(PanelButton b) {
  return std::uint32_t{1} << static_cast<unsigned>(b);
}

// The console model. Its JSON name is "GoXlrFull" / "GoXlrMini"; messages use display_name().
enum class DeviceModel : std::uint8_t { GoXlrFull, GoXlrMini };
inline constexpr std::array<std::string_view, 2> device_model_names{"GoXlrFull", "GoXlrMini"};
constexpr std::span<const std::string_view> json_enum_names(DeviceModel) {
  return device_model_names;
}
constexpr std::string_view display_name(DeviceModel m) {
  return m == DeviceModel::GoXlrMini ? "GoXLR Mini" : "GoXLR";
}

// Where a change of a console came from: read from its panel, or made by a command.
enum class ChangeOrigin : std::uint8_t { Hardware, Software };
inline constexpr std::array<std::string_view, 2> change_origin_names{"Hardware", "Software"};
constexpr std::span<const std::string_view> json_enum_names(ChangeOrigin) {
  return change_origin_names;
}

// What serves an open console.
enum class BackendKind : std::uint8_t { Hardware, Simulator };
inline constexpr std::array<std::string_view, 2> backend_kind_names{"Hardware", "Simulator"};
constexpr std::span<const std::string_view> json_enum_names(BackendKind) {
  return backend_kind_names;
}

// Each table names every member, the last member last.
static_assert(volume_channel_names.size() == static_cast<std::size_t>(VolumeChannel::LineOut) + 1);
static_assert(route_input_names.size() == static_cast<std::size_t>(RouteInput::Samples) + 1);
static_assert(route_output_names.size() == static_cast<std::size_t>(RouteOutput::LineOut) + 1);
static_assert(knob_names.size() == static_cast<std::size_t>(Knob::Echo) + 1);
static_assert(fader_names.size() == static_cast<std::size_t>(Fader::D) + 1);
static_assert(mic_type_names.size() == static_cast<std::size_t>(MicType::Jack) + 1);
static_assert(button_behaviour_names.size() ==
              static_cast<std::size_t>(ButtonBehaviour::PushToMute) + 1);
static_assert(panel_button_names.size() == static_cast<std::size_t>(PanelButton::SamplerClear) + 1);
static_assert(device_model_names.size() == static_cast<std::size_t>(DeviceModel::GoXlrMini) + 1);
static_assert(change_origin_names.size() == static_cast<std::size_t>(ChangeOrigin::Software) + 1);
static_assert(backend_kind_names.size() == static_cast<std::size_t>(BackendKind::Simulator) + 1);

// The name of any of these values, as written in JSON and shown in messages ("Sample", "A",
// "GoXlrMini"); a model's text for messages is display_name().
template <base::json::NamedEnum E>
constexpr std::string_view name_of(E e) {
  return base::json::enum_name(e);
}

}  // namespace quorvel::hal
