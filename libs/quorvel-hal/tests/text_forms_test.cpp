/*
 * Pins the exact wording that device errors, commands and events produce as text, so a changed
 * word, field name or field order fails a test. Each test walks a local table that pairs a built
 * value with its expected string and compares the two. The command and event tables also follow
 * the order of the variants behind those types: a compile-time size check and a runtime index
 * check together prove that each alternative has one row. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvel/hal/apply.hpp"
#include "quorvel/hal/caps.hpp"
#include "quorvel/hal/commands.hpp"
#include "quorvel/hal/errors.hpp"
#include "quorvel/hal/events.hpp"

namespace quorvel::hal {
namespace {

using C = DeviceCommand;
using E = DeviceEvent;

// Covers the fixed messages and the ones that carry caller text. unsupported_error builds its
// sentence from the caps and the feature name, then gets the same "unsupported: " prefix as a
// directly built unsupported error, so the mini caps with "encoder Gender" give "unsupported:
// GoXLR Mini does not support encoder Gender".
TEST(DeviceErrorText, EveryKindWithItsFixedText) {
  const DeviceCaps mini = DeviceCaps::for_model(DeviceModel::GoXlrMini);
  const DeviceCaps full = DeviceCaps::for_model(DeviceModel::GoXlrFull);
  struct Case {
    DeviceError error;
    std::string text;
  };
  const Case cases[] = {
      {DeviceError::unsupported("x"), "unsupported: x"},
      {unsupported_error(mini, "encoder Gender"),
       "unsupported: GoXLR Mini does not support encoder Gender"},
      {unsupported_error(full, "voice effects"),
       "unsupported: GoXLR does not support voice effects"},
      {DeviceError::invalid_value("gate threshold out of range"),
       "invalid value: gate threshold out of range"},
      {DeviceError::phantom_power_unconfirmed(),
       "enabling +48V phantom power requires explicit confirmation"},
      {DeviceError::disconnected(), "device disconnected"},
      {DeviceError::unknown_device("goxlr:1220:8fe0:S1"), "unknown device `goxlr:1220:8fe0:S1`"},
      {DeviceError::driver("TUSBAUDIO_OpenDeviceByIndex failed"),
       "driver error: TUSBAUDIO_OpenDeviceByIndex failed"},
      {DeviceError::io("short answer"), "device I/O error: short answer"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// The rows use edge values where formatting could slip: -128 must keep its sign, and the mask
// 4294967295, the largest 32-bit unsigned value, must not print as -1.
TEST(DiagnosticText, EveryCommandVariant) {
  Lighting lighting;
  // Twelve different numbers make a swapped fader or colour channel visible in the output. The
  // lighting fields not set here are expected to print as zeros.
  lighting.fader_top = {Rgb{1, 2, 3}, Rgb{4, 5, 6}, Rgb{7, 8, 9}, Rgb{10, 11, 12}};
  lighting.accent = Rgb{255, 0, 128};
  MicFx fx = MicFx::bypass();
  // Only the last of the ten bands is changed, so the expected list must end in -9 after nine
  // zeros; a reversed or shortened list would not match.
  fx.eq[9] = -9;
  fx.comp_makeup = 24;
  struct Case {
    DeviceCommand command;
    std::string text;
  };
  const Case cases[] = {
      {{C::SetVolume{VolumeChannel::Sample, 191}}, "SetVolume { channel: Sample, value: 191 }"},
      {{C::AssignFader{Fader::D, VolumeChannel::MicMonitor}},
       "AssignFader { fader: D, channel: MicMonitor }"},
      {{C::SetFaderMute{Fader::A, true}}, "SetFaderMute { fader: A, muted: true }"},
      {{C::SetCoughMute{false}}, "SetCoughMute { muted: false }"},
      {{C::SetMicType{MicType::Condenser, true}},
       "SetMicType { mic_type: Condenser, confirm_phantom_power: true }"},
      {{C::SetMicGain{MicType::Jack, 72}}, "SetMicGain { mic_type: Jack, gain_db: 72 }"},
      {{C::SetEncoder{Knob::Echo, -128}}, "SetEncoder { encoder: Echo, value: -128 }"},
      {{C::SetRoute{RouteInput::Samples, RouteOutput::Sampler, true}},
       "SetRoute { input: Samples, output: Sampler, enabled: true }"},
      {{C::BypassMicProcessing{}}, "BypassMicProcessing"},
      {{C::SetLighting{lighting}},
       "SetLighting(Lighting { fader_top: [(1, 2, 3), (4, 5, 6), (7, 8, 9), (10, 11, 12)], "
       "fader_bottom: [(0, 0, 0), (0, 0, 0), (0, 0, 0), (0, 0, 0)], button_on: (0, 0, 0), "
       "button_off: (0, 0, 0), encoder: (0, 0, 0), accent: (255, 0, 128) })"},
      {{C::SetFaderMeter{true}}, "SetFaderMeter { on: true }"},
      {{C::SetAppLights{4294967295u}}, "SetAppLights { mask: 4294967295 }"},
      {{C::Blackout{false}}, "Blackout { on: false }"},
      {{C::SetMicFx{fx}},
       "SetMicFx(MicFx { gate_on: false, gate_threshold: -59, gate_attenuation: 0, "
       "comp_threshold: 0, comp_ratio: 0, comp_makeup: 24, eq: [0, 0, 0, 0, 0, 0, 0, 0, 0, -9], "
       "deesser: 0 })"},
      {{C::SetVoiceFx{VoiceFx{true, false, true, false, 25}}},
       "SetVoiceFx(VoiceFx { on: true, megaphone: false, robot: true, hardtune: false, "
       "gender_range: 25 })"},
  };
  // A new command alternative stops the build here until the table gets a row for it.
  static_assert(std::size(cases) == std::variant_size_v<DeviceCommand::Variant>);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The size check alone would accept a duplicate row hiding a missing one. Requiring row i to
    // hold alternative i rules that out, so a new row must go at its alternative's position in the
    // variant, not simply at the end.
    EXPECT_EQ(cases[i].command.index(), i) << "table out of variant order";
    EXPECT_EQ(diagnostic_text(cases[i].command), cases[i].text);
  }
}

// Expects fields in braces for most events that carry data, parentheses for the button events, and
// the bare name for events such as MicFxChanged, whose text holds no details.
TEST(DiagnosticText, EveryEventVariant) {
  using O = ChangeOrigin;
  struct Case {
    DeviceEvent event;
    std::string text;
  };
  const Case cases[] = {
      {E::ButtonDown{PanelButton::Cough}, "ButtonDown(Cough)"},
      {E::ButtonUp{PanelButton::SamplerBottomRight}, "ButtonUp(SamplerBottomRight)"},
      {E::VolumeChanged{VolumeChannel::Sample, 0, O::Hardware},
       "VolumeChanged { channel: Sample, value: 0, origin: Hardware }"},
      {E::FaderAssigned{Fader::B, VolumeChannel::LineIn},
       "FaderAssigned { fader: B, channel: LineIn }"},
      {E::FaderMuteChanged{Fader::C, false}, "FaderMuteChanged { fader: C, muted: false }"},
      {E::CoughMuteChanged{true}, "CoughMuteChanged { muted: true }"},
      {E::MicTypeChanged{MicType::Dynamic}, "MicTypeChanged { mic_type: Dynamic }"},
      {E::MicGainChanged{MicType::Condenser, 40},
       "MicGainChanged { mic_type: Condenser, gain_db: 40 }"},
      {E::EncoderChanged{Knob::Pitch, 127, O::Software},
       "EncoderChanged { encoder: Pitch, value: 127, origin: Software }"},
      {E::RouteChanged{RouteInput::Samples, RouteOutput::ChatMic, false},
       "RouteChanged { input: Samples, output: ChatMic, enabled: false }"},
      {E::MicProcessingBypassed{}, "MicProcessingBypassed"},
      {E::MicFxChanged{}, "MicFxChanged"},
      {E::VoiceFxChanged{}, "VoiceFxChanged"},
      {E::LightingChanged{}, "LightingChanged"},
      {E::FaderMeterChanged{false}, "FaderMeterChanged { on: false }"},
      {E::AppLightsChanged{}, "AppLightsChanged"},
  };
  static_assert(std::size(cases) == std::variant_size_v<DeviceEvent::Variant>);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].event.index(), i) << "table out of variant order";
    // Ties name() to the diagnostic text: for ButtonDown(Cough) the first ten characters,
    // "ButtonDown", are compared with the name. Renaming an event in one place only would fail
    // here.
    EXPECT_EQ(cases[i].event.name(), cases[i].text.substr(0, cases[i].event.name().size()));
    EXPECT_EQ(diagnostic_text(cases[i].event), cases[i].text);
  }
}

}  // namespace
}  // namespace quorvel::hal
