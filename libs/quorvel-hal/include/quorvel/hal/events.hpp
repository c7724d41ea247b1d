/*
 * Gives each kind of console change its own small struct and wraps the one that happened in a
 * variant, so that events of different kinds travel in one vector. A producer builds a variant's
 * struct and lets it convert to DeviceEvent; a consumer asks for the kind it handles with as(), or
 * uses name() and index() to tell kinds apart. Some kinds carry their new values, others only
 * announce that something changed. An event holds no device id, so the manager's notice adds it.
 */
#pragma once
// DeviceEvent: one change of a console, as commands report it (origin Software) and as readings of
// its panel report it (origin Hardware). A small plain value: a kind and at most three fields.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quorvel/hal/enums.hpp"

namespace quorvel::hal {

// The variants' data, one type each (reached as DeviceEvent::ButtonDown and so on).
namespace event {

struct ButtonDown {
  // Static, so it takes no room in the event and plays no part in the comparison;
  // DeviceEvent::name() reads it from whichever variant is held.
  static constexpr std::string_view name = "ButtonDown";
  PanelButton button{};
  friend bool operator==(const ButtonDown&, const ButtonDown&) = default;
};
struct ButtonUp {
  static constexpr std::string_view name = "ButtonUp";
  PanelButton button{};
  friend bool operator==(const ButtonUp&, const ButtonUp&) = default;
};
// Origin takes part in equality: the same channel and value reported once by a command and once by
// the panel are two different events.
struct VolumeChanged {
  static constexpr std::string_view name = "VolumeChanged";
  VolumeChannel channel{};
  std::uint8_t value = 0;
  ChangeOrigin origin{};
  friend bool operator==(const VolumeChanged&, const VolumeChanged&) = default;
};
struct FaderAssigned {
  static constexpr std::string_view name = "FaderAssigned";
  Fader fader{};
  VolumeChannel channel{};
  friend bool operator==(const FaderAssigned&, const FaderAssigned&) = default;
};
struct FaderMuteChanged {
  static constexpr std::string_view name = "FaderMuteChanged";
  Fader fader{};
  bool muted = false;
  friend bool operator==(const FaderMuteChanged&, const FaderMuteChanged&) = default;
};
struct CoughMuteChanged {
  static constexpr std::string_view name = "CoughMuteChanged";
  bool muted = false;
  friend bool operator==(const CoughMuteChanged&, const CoughMuteChanged&) = default;
};
struct MicTypeChanged {
  static constexpr std::string_view name = "MicTypeChanged";
  MicType mic_type{};
  friend bool operator==(const MicTypeChanged&, const MicTypeChanged&) = default;
};
// The gain comes with its microphone type because the state model keeps one gain per type in
// mic_gain_db.
struct MicGainChanged {
  static constexpr std::string_view name = "MicGainChanged";
  MicType mic_type{};
  std::uint8_t gain_db = 0;
  friend bool operator==(const MicGainChanged&, const MicGainChanged&) = default;
};
struct EncoderChanged {
  static constexpr std::string_view name = "EncoderChanged";
  Knob encoder{};
  std::int8_t value = 0;
  ChangeOrigin origin{};
  friend bool operator==(const EncoderChanged&, const EncoderChanged&) = default;
};
// Describes a single input and output pair, so a change that touches three outputs of one input
// takes three events.
struct RouteChanged {
  static constexpr std::string_view name = "RouteChanged";
  RouteInput input{};
  RouteOutput output{};
  bool enabled = false;
  friend bool operator==(const RouteChanged&, const RouteChanged&) = default;
};
struct MicProcessingBypassed {
  static constexpr std::string_view name = "MicProcessingBypassed";
  friend bool operator==(const MicProcessingBypassed&, const MicProcessingBypassed&) = default;
};
// Carries no settings, so two of these always compare equal; the values themselves are in
// DeviceState::mic_fx.
struct MicFxChanged {
  static constexpr std::string_view name = "MicFxChanged";
  friend bool operator==(const MicFxChanged&, const MicFxChanged&) = default;
};
struct VoiceFxChanged {
  static constexpr std::string_view name = "VoiceFxChanged";
  friend bool operator==(const VoiceFxChanged&, const VoiceFxChanged&) = default;
};
struct LightingChanged {
  static constexpr std::string_view name = "LightingChanged";
  friend bool operator==(const LightingChanged&, const LightingChanged&) = default;
};
struct FaderMeterChanged {
  static constexpr std::string_view name = "FaderMeterChanged";
  bool on = false;
  friend bool operator==(const FaderMeterChanged&, const FaderMeterChanged&) = default;
};
// Does not say which lights changed; the bit mask is DeviceState::app_lights.
struct AppLightsChanged {
  static constexpr std::string_view name = "AppLightsChanged";
  friend bool operator==(const AppLightsChanged&, const AppLightsChanged&) = default;
};

}  // namespace event

struct DeviceEvent {
  using ButtonDown = event::ButtonDown;
  using ButtonUp = event::ButtonUp;
  using VolumeChanged = event::VolumeChanged;
  using FaderAssigned = event::FaderAssigned;
  using FaderMuteChanged = event::FaderMuteChanged;
  using CoughMuteChanged = event::CoughMuteChanged;
  using MicTypeChanged = event::MicTypeChanged;
  using MicGainChanged = event::MicGainChanged;
  using EncoderChanged = event::EncoderChanged;
  using RouteChanged = event::RouteChanged;
  using MicProcessingBypassed = event::MicProcessingBypassed;
  using MicFxChanged = event::MicFxChanged;
  using VoiceFxChanged = event::VoiceFxChanged;
  using LightingChanged = event::LightingChanged;
  using FaderMeterChanged = event::FaderMeterChanged;
  using AppLightsChanged = event::AppLightsChanged;

  // The 16 variants in index order.
  using Variant = std::variant<ButtonDown, ButtonUp, VolumeChanged, FaderAssigned, FaderMuteChanged,
                               CoughMuteChanged, MicTypeChanged, MicGainChanged, EncoderChanged,
                               RouteChanged, MicProcessingBypassed, MicFxChanged, VoiceFxChanged,
                               LightingChanged, FaderMeterChanged, AppLightsChanged>;

  Variant value;

  // A default event is not an empty one: it holds the first variant, a ButtonDown whose button is
  // the enumerator of value 0.
  DeviceEvent() = default;
  // Any variant's data is an event: `DeviceEvent e = event::ButtonDown{PanelButton::Cough};`.
  template <class A>
  requires std::constructible_from<Variant, A> &&
      (!std::same_as<std::remove_cvref_t<A>, DeviceEvent>)DeviceEvent(A data)
      : value(std::move(data)) {}  // NOLINT(google-explicit-constructor)

  // The position in Variant, from 0 for ButtonDown to 15 for AppLightsChanged; reordering that
  // list changes the numbers.
  std::size_t index() const noexcept { return value.index(); }
  std::string_view name() const noexcept {
    // Compiles only while every variant has a `name`. The view refers to a string literal, so it
    // stays valid after the event is gone.
    return std::visit([](const auto& e) { return e.name; }, value);
  }

  // The data of variant A, or null when the event is another variant.
  template <class A>
  const A* as() const noexcept {
    // The pointer leads into this event and must not be used after the event is destroyed or given
    // another value.
    return std::get_if<A>(&value);
  }

  // Compares the kind first, then the data: ButtonDown and ButtonUp of the same button are
  // unequal.
  friend bool operator==(const DeviceEvent&, const DeviceEvent&) = default;
};

// Breaks the build if a variant gains a member such as std::string, which keeps copying an event
// free of allocation and exceptions.
static_assert(std::is_trivially_copyable_v<DeviceEvent::Variant>);

// The event as log lines show it: "ButtonDown(Cough)",
// "VolumeChanged { channel: Mic, value: 191, origin: Hardware }", "MicFxChanged".
std::string diagnostic_text(const DeviceEvent& event);

}  // namespace quorvel::hal
