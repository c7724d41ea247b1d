/*
 * Checks the state model that stands in for a device: what each command changes, which events it
 * reports and which commands it refuses. Most cases are rows in tables; each row starts from a
 * fresh initial state, applies one command and compares the events, the error and the resulting
 * state. Other tests call the caps check, the microphone effect ranges and the fader motor
 * planning directly. Many expectations rest on the values in initial_device_state, so changing
 * those defaults turns no-change rows into changes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "quorvel/hal/apply.hpp"
#include "quorvel/hal/diagnostic.hpp"
#include "quorvel/hal/testing/fake_devices.hpp"

namespace quorvel::hal {
namespace {

using C = DeviceCommand;
using E = DeviceEvent;
using M = DeviceModel;
using O = ChangeOrigin;
using Events = std::vector<DeviceEvent>;
using Given = std::function<void(DeviceState&)>;

// One command and its expected outcome. A non-empty error makes the row a refusal, and events and
// then are ignored; otherwise events must match exactly.
struct Row {
  M model;
  Given given;  // changes the initial state before the command; may be empty
  DeviceCommand command;
  Events events;      // when `error` is empty
  std::string error;  // the refusal's display text
  // Runs only after an accepted command, for effects that the events do not show.
  std::function<void(const DeviceState&)> then = {};
};

// Starts from the bypass values with the gate on at -30, which is inside the accepted range of -59
// to 0, so a row states only the field it is about. The change runs last and may overwrite the
// gate as well.
MicFx mic_fx_with(const std::function<void(MicFx&)>& change) {
  MicFx fx = MicFx::bypass();
  fx.gate_on = true;
  fx.gate_threshold = -30;
  change(fx);
  return fx;
}

// Runs the rows in order, each on its own state. A failed ASSERT leaves this function, so the rows
// after it are not run; a failed EXPECT lets them continue.
void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // Names the model and the command in any failure, as the rows all share the same assertion
    // lines.
    SCOPED_TRACE(std::string(display_name(row.model)) + ": " + diagnostic_text(row.command));
    const DeviceCaps caps = DeviceCaps::for_model(row.model);
    DeviceState state = initial_device_state(caps);
    // An empty std::function throws when called, hence the test here and before then.
    if (row.given) row.given(state);
    const DeviceState before = state;

    auto result = apply_to_model(state, row.command, caps);
    if (!row.error.empty()) {
      // The message is evaluated only when the assertion fails, which is exactly when result holds
      // events to print.
      ASSERT_FALSE(result.has_value()) << testing::events_text(*result);
      EXPECT_EQ(result.error().text(), row.error);
      // The caps check alone must give the same error as the full apply, so a caller that checks
      // first sees the refusal it would have got.
      EXPECT_EQ(check_caps(row.command, caps), result.error());
      EXPECT_EQ(state, before) << "a refused command changed the state";
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      // The text keeps the order of the events, so this also fixes which event of a fader swap
      // comes first.
      EXPECT_EQ(testing::events_text(*result), testing::events_text(row.events));
      if (row.events.empty()) {
        // The reverse is not demanded: some commands always report an event even when the state
        // stays the same.
        EXPECT_EQ(state, before) << "no events, yet the state changed";
      }
      if (row.then) row.then(state);
    }
    // Checked after refusals too. The set drops duplicates, so fewer than 4 entries means two
    // faders share a channel.
    const std::set<VolumeChannel> shown(state.fader_channels.begin(), state.fader_channels.end());
    EXPECT_EQ(shown.size(), 4u) << "a channel is on two faders";
  }
}

// Rows of one model: mic type and gain, fader assignments, and the commands that change nothing.
std::vector<Row> mic_fader_and_unchanged_rows(M m) {
  // Puts the mic type straight into the state, without a command, so the rows can start on
  // Condenser without passing the consent check.
  const Given on_condenser = [](DeviceState& s) { s.mic_type = MicType::Condenser; };
  const char* phantom = "enabling +48V phantom power requires explicit confirmation";
  // 73 is the first value past the upper limit of 72.
  const char* gain_73 = "invalid value: analog gain 73 dB outside hardware range 0..=72 dB";
  // The rows without events repeat starting values: the gain is min(72, 40) = 40, volumes are 191,
  // fader C holds Chat, Mic is routed to BroadcastMix and Chat is not routed to ChatMic. Clearing
  // a route of an input that has no entry must not create one, as the unchanged state would then
  // differ.
  return {
      // Phantom power needs consent whenever Condenser is asked for, also when already on it.
      {m, {}, C{C::SetMicType{MicType::Condenser, false}}, {}, phantom},
      {m, on_condenser, C{C::SetMicType{MicType::Condenser, false}}, {}, phantom},
      {m, {}, C{C::SetMicType{MicType::Condenser, true}}, {E::MicTypeChanged{MicType::Condenser}}},
      {m, on_condenser, C{C::SetMicType{MicType::Condenser, true}}, {}},
      {m, {}, C{C::SetMicType{MicType::Jack, false}}, {E::MicTypeChanged{MicType::Jack}}},
      {m, on_condenser, C{C::SetMicType{MicType::Dynamic, false}},
       {E::MicTypeChanged{MicType::Dynamic}}},
      // Analog gain: both ends of 0..=72 pass.
      {m, {}, C{C::SetMicGain{MicType::Dynamic, 0}}, {E::MicGainChanged{MicType::Dynamic, 0}}},
      {m, {}, C{C::SetMicGain{MicType::Jack, 72}}, {E::MicGainChanged{MicType::Jack, 72}}},
      {m, {}, C{C::SetMicGain{MicType::Jack, 73}}, {}, gain_73},
      {m, {}, C{C::SetMicGain{MicType::Condenser, 40}}, {}},
      // The swap: the displaced fader's event first.
      {m,
       {},
       C{C::AssignFader{Fader::A, VolumeChannel::Music}},
       {E::FaderAssigned{Fader::B, VolumeChannel::Mic},
        E::FaderAssigned{Fader::A, VolumeChannel::Music}},
       "",
       [](const DeviceState& s) {
         // Faders start as Mic, Music, Chat, System. Giving Music to A takes it from B, so B
         // receives Mic, the channel A had. Game in a later row is on no fader, so that assignment
         // needs one event only.
         EXPECT_EQ(s.fader_channels[0], VolumeChannel::Music);
         EXPECT_EQ(s.fader_channels[1], VolumeChannel::Mic);
       }},
      {m,
       {},
       C{C::AssignFader{Fader::D, VolumeChannel::Mic}},
       {E::FaderAssigned{Fader::A, VolumeChannel::System},
        E::FaderAssigned{Fader::D, VolumeChannel::Mic}}},
      {m, {}, C{C::AssignFader{Fader::A, VolumeChannel::Game}},
       {E::FaderAssigned{Fader::A, VolumeChannel::Game}}},
      {m, {}, C{C::AssignFader{Fader::C, VolumeChannel::Chat}}, {}},
      // No-op commands.
      {m, {}, C{C::SetVolume{VolumeChannel::Sample, 191}}, {}},
      {m, {}, C{C::SetFaderMute{Fader::B, false}}, {}},
      {m, {}, C{C::SetCoughMute{false}}, {}},
      {m, {}, C{C::SetRoute{RouteInput::Mic, RouteOutput::BroadcastMix, true}}, {}},
      {m, {}, C{C::SetRoute{RouteInput::Chat, RouteOutput::ChatMic, false}}, {}},
      {m, [](DeviceState& s) { s.routing.erase(RouteInput::Samples); },
       C{C::SetRoute{RouteInput::Samples, RouteOutput::Sampler, false}}, {}},
      {m, {}, C{C::SetAppLights{0}}, {}},
      {m, [](DeviceState& s) { s.app_lights = 9; }, C{C::SetAppLights{9}}, {}},
  };
}

// Rows of one model: the commands that change the model, those always reported, and the effects.
std::vector<Row> change_rows(M m) {
  // A missing entry counts as different from every value: with the Game volume erased, setting 191
  // reports a change although 191 is the usual start. The fader meter starts on, yet setting it to
  // true is still reported.
  return {
      // Changes.
      {m, {}, C{C::SetVolume{VolumeChannel::Sample, 0}},
       {E::VolumeChanged{VolumeChannel::Sample, 0, O::Software}}},
      {m, [](DeviceState& s) { s.volumes.erase(VolumeChannel::Game); },
       C{C::SetVolume{VolumeChannel::Game, 191}},
       {E::VolumeChanged{VolumeChannel::Game, 191, O::Software}}},
      {m, {}, C{C::SetFaderMute{Fader::D, true}}, {E::FaderMuteChanged{Fader::D, true}}},
      {m, {}, C{C::SetCoughMute{true}}, {E::CoughMuteChanged{true}}},
      {m,
       {},
       C{C::SetRoute{RouteInput::Mic, RouteOutput::Headphones, true}},
       {E::RouteChanged{RouteInput::Mic, RouteOutput::Headphones, true}},
       "",
       [](const DeviceState& s) {
         // The starting routes of Mic do not include Headphones, so this output is really added.
         EXPECT_TRUE(s.routing.at(RouteInput::Mic).contains(RouteOutput::Headphones));
       }},
      {m,
       [](DeviceState& s) { s.routing.erase(RouteInput::LineIn); },
       C{C::SetRoute{RouteInput::LineIn, RouteOutput::LineOut, true}},
       {E::RouteChanged{RouteInput::LineIn, RouteOutput::LineOut, true}},
       "",
       [](const DeviceState& s) {
         // The input's entry is created with the new output alone; its default, Headphones, does
         // not come back.
         EXPECT_EQ(s.routing.at(RouteInput::LineIn), std::set{RouteOutput::LineOut});
       }},
      {m, {}, C{C::SetRoute{RouteInput::Samples, RouteOutput::ChatMic, false}},
       {E::RouteChanged{RouteInput::Samples, RouteOutput::ChatMic, false}}},
      {m, {}, C{C::SetAppLights{1u << 19}}, {E::AppLightsChanged{}}},
      // Always reported, also when nothing changed.
      {m,
       [](DeviceState& s) {
         // Sets both parts that the bypass command writes to their final values, so the expected
         // event cannot come from a change.
         s.mic_processing_bypassed = true;
         s.mic_fx = MicFx::bypass();
       },
       C{C::BypassMicProcessing{}},
       {E::MicProcessingBypassed{}}},
      {m,
       [](DeviceState& s) { s.mic_fx = mic_fx_with([](MicFx&) {}); },
       C{C::BypassMicProcessing{}},
       {E::MicProcessingBypassed{}},
       "",
       [](const DeviceState& s) {
         // One command has to do both: set the mark and replace the effect values. Leaving either
         // out would let the two disagree.
         EXPECT_TRUE(s.mic_processing_bypassed);
         EXPECT_EQ(s.mic_fx, MicFx::bypass());
       }},
      {m, [](DeviceState& s) { s.lighting = Lighting{}; }, C{C::SetLighting{Lighting{}}},
       {E::LightingChanged{}}},
      {m, {}, C{C::SetFaderMeter{true}}, {E::FaderMeterChanged{true}}},
      {m, {}, C{C::SetFaderMeter{false}}, {E::FaderMeterChanged{false}}},
      // SetMicFx: the bypass value marks processing bypassed, any other clears the mark.
      {m,
       {},
       C{C::SetMicFx{MicFx::bypass()}},
       {E::MicFxChanged{}},
       "",
       [](const DeviceState& s) { EXPECT_TRUE(s.mic_processing_bypassed); }},
      {m,
       [](DeviceState& s) { s.mic_processing_bypassed = true; },
       C{C::SetMicFx{mic_fx_with([](MicFx& fx) { fx.gate_threshold = 0; })}},
       {E::MicFxChanged{}},
       "",
       [](const DeviceState& s) { EXPECT_FALSE(s.mic_processing_bypassed); }},
      {m, {}, C{C::SetMicFx{mic_fx_with([](MicFx& fx) { fx.gate_threshold = -59; })}},
       {E::MicFxChanged{}}},
      {m, {}, C{C::SetMicFx{mic_fx_with([](MicFx& fx) { fx.gate_threshold = -60; })}}, {},
       "invalid value: gate threshold out of range"},
      {m, {}, C{C::SetMicFx{mic_fx_with([](MicFx& fx) { fx.eq[4] = 10; })}}, {},
       "invalid value: EQ gain out of range"},
      {m, {},
       C{C::SetMicFx{mic_fx_with([](MicFx& fx) {
         // Two values are out of range, the threshold by one below -59 and the de-esser by one
         // above 100. Only the threshold is named, since it is checked first.
         fx.gate_threshold = -60;
         fx.deesser = 101;
       })}},
       {}, "invalid value: gate threshold out of range"},
      // Blackout changes nothing in the model.
      {m, {}, C{C::Blackout{true}}, {}},
      {m, {}, C{C::Blackout{false}}, {}},
  };
}

// Rows that differ between the two models.
std::vector<Row> by_model_rows() {
  // The Mini rows show that support is checked before the value. A gender range of 24 is invalid
  // on the full model, but on the Mini the same command is refused as unsupported. Likewise Echo
  // at 0 is refused there, although a knob set to its starting value 0 is a silent no-change on
  // the full model.
  return {
      // Knobs and voice effects exist on the GoXLR only.
      {M::GoXlrFull,
       {},
       C{C::SetEncoder{Knob::Gender, -12}},
       {E::EncoderChanged{Knob::Gender, -12, O::Software}}},
      {M::GoXlrFull, {}, C{C::SetEncoder{Knob::Pitch, 0}}, {}},
      {M::GoXlrMini,
       {},
       C{C::SetEncoder{Knob::Gender, -12}},
       {},
       "unsupported: GoXLR Mini does not support encoder Gender"},
      {M::GoXlrMini,
       {},
       C{C::SetEncoder{Knob::Echo, 0}},
       {},
       "unsupported: GoXLR Mini does not support encoder Echo"},
      {M::GoXlrFull,
       {},
       C{C::SetVoiceFx{VoiceFx{true, false, false, false, 12}}},
       {E::VoiceFxChanged{}}},
      {M::GoXlrFull,
       {},
       C{C::SetVoiceFx{VoiceFx{false, true, true, true, 50}}},
       {E::VoiceFxChanged{}}},
      {M::GoXlrFull,
       [](DeviceState& s) {
         // The state already equals the command's value, so unlike microphone effects this reports
         // nothing.
         s.voice_fx = VoiceFx{true, false, false, false, 25};
       },
       C{C::SetVoiceFx{VoiceFx{true, false, false, false, 25}}},
       {}},
      {M::GoXlrFull,
       [](DeviceState& s) {
         // Differs from the command in the fourth flag only, which is enough for an event.
         s.voice_fx = VoiceFx{true, false, false, false, 25};
       },
       C{C::SetVoiceFx{VoiceFx{true, false, false, true, 25}}},
       {E::VoiceFxChanged{}}},
      {M::GoXlrFull,
       {},
       C{C::SetVoiceFx{VoiceFx{true, false, false, false, 24}}},
       {},
       "invalid value: gender range must be 12, 25 or 50"},
      {M::GoXlrMini,
       {},
       C{C::SetVoiceFx{VoiceFx{true, false, false, false, 24}}},
       {},
       "unsupported: GoXLR Mini does not support voice effects"},
      {M::GoXlrMini,
       {},
       C{C::SetVoiceFx{VoiceFx{true, false, false, false, 25}}},
       {},
       "unsupported: GoXLR Mini does not support voice effects"},
  };
}

// The shared tables are built once for each model, so both must behave alike on them; the rows
// where they differ are added after. All rows then go through one check_rows call.
TEST(ApplyToModel, CommandsOnBothModels) {
  std::vector<Row> rows;
  for (M m : {M::GoXlrFull, M::GoXlrMini}) {
    for (const auto& part : {mic_fader_and_unchanged_rows(m), change_rows(m)}) {
      rows.insert(rows.end(), part.begin(), part.end());
    }
  }
  const std::vector<Row> by_model = by_model_rows();
  rows.insert(rows.end(), by_model.begin(), by_model.end());
  check_rows(rows);
}

// Cuts the caps down so that each kind of part can be missing, and checks which refusal is given.
// The model is still the Mini, so the error texts name it.
TEST(ApplyToModel, PartsMissingFromTheCapsAreRefused) {
  DeviceCaps caps = DeviceCaps::for_model(DeviceModel::GoXlrMini);
  caps.channels = {VolumeChannel::Mic, VolumeChannel::Music};
  caps.faders = {Fader::A, Fader::B};
  caps.mic_types = {MicType::Dynamic};
  caps.route_inputs = {RouteInput::Mic};
  caps.route_outputs = {RouteOutput::Headphones};
  struct Case {
    DeviceCommand command;
    std::string error;  // empty: accepted
  };
  const std::string no = "unsupported: GoXLR Mini does not support ";
  // Several commands have two faults, which fixes the order of the checks. Fader C is named before
  // the missing channel Game, the mic type before the missing consent for Condenser, and Jack
  // before its gain of 200. A route is refused with the same wording whether its input or its
  // output is missing. The last four rows use parts that remain, or none that the caps list.
  const Case cases[] = {
      {C{C::SetVolume{VolumeChannel::Sample, 1}}, no + "channel Sample"},
      {C{C::AssignFader{Fader::C, VolumeChannel::Game}}, no + "fader C"},
      {C{C::AssignFader{Fader::B, VolumeChannel::Game}}, no + "channel Game"},
      {C{C::SetFaderMute{Fader::D, true}}, no + "fader D"},
      {C{C::SetMicType{MicType::Condenser, false}}, no + "mic type Condenser"},
      {C{C::SetMicGain{MicType::Jack, 200}}, no + "mic type Jack"},
      {C{C::SetRoute{RouteInput::Samples, RouteOutput::Headphones, true}},
       no + "route Samples -> Headphones"},
      {C{C::SetRoute{RouteInput::Mic, RouteOutput::Sampler, true}}, no + "route Mic -> Sampler"},
      {C{C::SetRoute{RouteInput::Mic, RouteOutput::Headphones, true}}, ""},
      {C{C::SetCoughMute{true}}, ""},
      {C{C::SetLighting{Lighting{}}}, ""},
      {C{C::SetAppLights{7}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(diagnostic_text(c.command));
    // Only the check is called, so no device state is needed; an empty optional means accepted and
    // is compared as an empty text.
    const std::optional<DeviceError> refused = check_caps(c.command, caps);
    EXPECT_EQ(refused ? refused->text() : "", c.error);
  }
}

// Tries the last accepted and the first refused value of the ranges, and then values with several
// faults.
TEST(CheckMicFx, FirstFieldOutOfItsRangeIsNamed) {
  struct Case {
    std::function<void(MicFx&)> change;
    std::string text;  // empty: passes
  };
  // The limits pinned here are -59 to 0 for the gate threshold, -40 to 0 for the compressor
  // threshold, -6 to 24 for make-up gain and -9 to 9 for each EQ band. Attenuation and de-esser
  // end at 100 and the ratio at 14. The EQ is tried at its first and last band, 0 and 9, so a loop
  // that misses an end is caught.
  const Case cases[] = {
      {[](MicFx& f) { f.gate_threshold = 0; }, ""},
      {[](MicFx& f) { f.gate_threshold = -59; }, ""},
      {[](MicFx& f) { f.gate_threshold = 1; }, "gate threshold out of range"},
      {[](MicFx& f) { f.gate_threshold = -128; }, "gate threshold out of range"},
      {[](MicFx& f) { f.gate_attenuation = 100; }, ""},
      {[](MicFx& f) { f.gate_attenuation = 101; }, "gate attenuation out of range"},
      {[](MicFx& f) { f.comp_threshold = -40; }, ""},
      {[](MicFx& f) { f.comp_threshold = -41; }, "compressor threshold out of range"},
      {[](MicFx& f) { f.comp_threshold = 1; }, "compressor threshold out of range"},
      {[](MicFx& f) { f.comp_ratio = 14; }, ""},
      {[](MicFx& f) { f.comp_ratio = 15; }, "compressor ratio out of range"},
      {[](MicFx& f) { f.comp_makeup = -6; }, ""},
      {[](MicFx& f) { f.comp_makeup = 24; }, ""},
      {[](MicFx& f) { f.comp_makeup = -7; }, "make-up gain out of range"},
      {[](MicFx& f) { f.comp_makeup = 25; }, "make-up gain out of range"},
      {[](MicFx& f) { f.eq = {9, -9, 9, -9, 9, -9, 9, -9, 9, -9}; }, ""},
      {[](MicFx& f) { f.eq[0] = -10; }, "EQ gain out of range"},
      {[](MicFx& f) { f.eq[9] = 10; }, "EQ gain out of range"},
      {[](MicFx& f) { f.deesser = 100; }, ""},
      {[](MicFx& f) { f.deesser = 255; }, "de-esser out of range"},
      // Several faults: the first in field order is named.
      {[](MicFx& f) {
         // The assignments follow the field order, so the ratio is reported although the EQ band
         // and the de-esser are also out of range.
         f.comp_ratio = 200;
         f.eq[3] = 50;
         f.deesser = 200;
       },
       "compressor ratio out of range"},
      {[](MicFx& f) {
         // With the ratio valid, the next fault in line is the EQ band at 10, one over its limit.
         f.eq[2] = 10;
         f.deesser = 101;
       },
       "EQ gain out of range"},
  };
  for (const Case& c : cases) {
    // The untouched fields are all in range, so an error can come only from what the case changed.
    MicFx fx = mic_fx_with(c.change);
    EXPECT_EQ(check_mic_fx(fx).value_or(""), c.text) << diagnostic::text_of(fx);
  }
  // The bypass values must pass the check themselves, because SetMicFx accepts them as its way to
  // mark processing bypassed.
  EXPECT_EQ(check_mic_fx(MicFx::bypass()), std::nullopt);
}

// Follows one state through two plannings: first with no fader reading, then with a reading that
// leaves some faders close enough and others not.
TEST(FaderMotors, LevelsAndPlanning) {
  const DeviceCaps caps = DeviceCaps::for_model(DeviceModel::GoXlrFull);
  DeviceState state = initial_device_state(caps);
  // The two levels lie on either side of the window around the later reading of 100: 104 is 4
  // away, 106 is 6 away.
  state.volumes[VolumeChannel::Mic] = 104;
  state.volumes[VolumeChannel::Music] = 106;
  // Fader D holds System, so erasing that volume shows that a channel without an entry gives level
  // 0. Chat on fader C keeps its starting 191.
  state.volumes.erase(VolumeChannel::System);
  EXPECT_EQ(fader_levels(state), (std::array<std::uint8_t, 4>{104, 106, 191, 0}));

  // No reading yet: every fader is driven to its level.
  plan_fader_motors(state, base::Instant{});
  using Opt = std::optional<std::uint8_t>;
  EXPECT_EQ(state.motor_pending, (std::array<Opt, 4>{104, 106, 191, 0}));
  // Without a reading nothing can be known to be in place, so no fader counts as settled.
  EXPECT_EQ(state.motor_settled, (std::array<Opt, 4>{}));

  // A reading of 100 is within 5 of 104 (settled) but 6 from 106 (driven); distances are signed
  // both ways (196 against 191, 250 against 0).
  state.last_raw_faders = std::array<std::uint8_t, 4>{100, 100, 196, 250};
  // The second call works on the targets left by the first, so it must also clear the pending
  // entries of faders A and C, which now count as in place.
  plan_fader_motors(state, base::Instant{});
  // A differs by 4 and C by exactly 5, so both are within the window and lose their pending
  // target. B differs by 6 and D by 250, so they keep theirs. An unsigned 8-bit difference would
  // turn 100 - 104 into 252 and wrongly drive fader A.
  EXPECT_EQ(state.motor_pending, (std::array<Opt, 4>{std::nullopt, 106, std::nullopt, 0}));
  // Each fader is either pending or settled here, never both; a settled entry holds the level,
  // 104, and not the position read, 100.
  EXPECT_EQ(state.motor_settled, (std::array<Opt, 4>{104, std::nullopt, 191, std::nullopt}));
}

}  // namespace
}  // namespace quorvel::hal
