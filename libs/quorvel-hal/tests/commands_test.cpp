/*
 * Checks how JSON for a single command becomes a DeviceCommand, and which exact message comes back
 * when it is refused. Three functions supply rows for the outer form, the fields and the records
 * carried whole; one test joins them and passes each row through value_of and
 * DeviceCommand::from_json. An accepted row is compared by value and name, a refused one by its
 * error text. The reader checks shape, names and integer width but not what a setting means, so a
 * microphone gain of 200 still reads. A separate test pins the variant numbering.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json_support.hpp"
#include "quorvel/hal/commands.hpp"

namespace quorvel::hal {
namespace {

namespace json = base::json;
using C = DeviceCommand;
using testing::value_of;

// The end of the message for an unknown command name; rows put the rejected name in front. The
// names stand in variant order, with SetVolume at index 0, BypassMicProcessing at 8 and SetVoiceFx
// at 14, so adding or moving a variant affects both this text and the index test.
constexpr const char* all_variants =
    "expected one of `SetVolume`, `AssignFader`, `SetFaderMute`, `SetCoughMute`, `SetMicType`, "
    "`SetMicGain`, `SetEncoder`, `SetRoute`, `BypassMicProcessing`, `SetLighting`, "
    "`SetFaderMeter`, `SetAppLights`, `Blackout`, `SetMicFx`, `SetVoiceFx`";
// Routing inputs have their own list of names. It has `Samples`, while the volume channel is
// spelled `Sample`, so the one spelling is refused where the other is expected.
constexpr const char* route_inputs =
    "expected one of `Mic`, `Chat`, `Music`, `Game`, `Console`, `LineIn`, `System`, `Samples`";
// Shared by objects with no member and with more than one, since both break the same rule.
constexpr const char* single_key = "invalid value: map, expected map with a single key";

// The same colours as sample_lighting(), so the two must be changed together. The line breaks and
// indents inside the raw string are part of the JSON text.
constexpr const char* lighting_object =
    R"({"fader_top": [[53, 200, 240], [154, 108, 255], [61, 220, 151], [255, 181, 71]],
        "fader_bottom": [[11, 59, 74], [43, 26, 82], [12, 61, 40], [74, 48, 5]],
        "button_on": [53, 200, 240], "button_off": [10, 24, 32],
        "encoder": [53, 200, 240], "accent": [154, 108, 255]})";

// The value that lighting_object must produce. The four colours in each fader group differ, so
// reading them in the wrong order would fail the comparison.
Lighting sample_lighting() {
  Lighting l;
  l.fader_top = {Rgb{53, 200, 240}, Rgb{154, 108, 255}, Rgb{61, 220, 151}, Rgb{255, 181, 71}};
  l.fader_bottom = {Rgb{11, 59, 74}, Rgb{43, 26, 82}, Rgb{12, 61, 40}, Rgb{74, 48, 5}};
  l.button_on = {53, 200, 240};
  l.button_off = {10, 24, 32};
  l.encoder = {53, 200, 240};
  l.accent = {154, 108, 255};
  return l;
}

// The values match the array form in record_cases(), which lists them in the same order: true,
// -128, 40, -20, 3, 6, the ten eq values, then 10.
MicFx sample_mic_fx() {
  MicFx fx;
  fx.gate_on = true;
  fx.gate_threshold = -128;  // the reader takes any i8; the console refuses it later
  fx.gate_attenuation = 40;
  fx.comp_threshold = -20;
  fx.comp_ratio = 3;
  fx.comp_makeup = 6;
  // Ten different numbers, so a shifted or swapped band shows up as a mismatch.
  fx.eq = {1, 2, 3, 4, 5, -1, -2, -3, -4, -5};
  fx.deesser = 10;
  return fx;
}

// Builds the array form of a lighting record with the given number of top-level elements. The two
// fader groups count as the first two, and single colours make up the rest: 6 adds four of them
// for a complete record, 5 is one short and 7 is one too many. The result has at least two
// elements even for a smaller argument.
std::string lighting_array(int colours) {
  std::string s = R"([[[1,2,3],[1,2,3],[1,2,3],[1,2,3]],[[1,2,3],[1,2,3],[1,2,3],[1,2,3]])";
  for (int i = 2; i < colours; ++i) s += ",[9,9,9]";
  return s + "]";
}

// Exactly one outcome applies to a row: when expected is set, error stays empty and is not looked
// at.
struct CommandCase {
  std::string json;
  std::optional<DeviceCommand> expected;  // set when the command reads
  std::string error;                      // the message when it does not
};

// This and refused() keep the two outcomes apart, so a row cannot carry both a command and an
// error.
CommandCase ok(std::string json, DeviceCommand c) {
  return {std::move(json), std::move(c), {}};
}
CommandCase refused(std::string json, std::string error) {
  return {std::move(json), std::nullopt, std::move(error)};
}

// The outer form and the unit variant.
std::vector<CommandCase> outer_form_cases() {
  // A known name in the wrong form gets a different message from an unknown name: "SetCoughMute"
  // as a bare string is recognised, then refused because its fields are missing. Commands with
  // named fields ask for a struct variant, and those that wrap one record, such as SetLighting,
  // ask for a newtype variant. Names are case-sensitive. The unit variant takes null as its
  // content but refuses an empty object.
  return {
      // The outer form: a string names a unit variant, an object has exactly one member.
      refused("5", "invalid type: integer `5`, expected string or map"),
      refused("null", "invalid type: null, expected string or map"),
      refused("[]", "invalid type: sequence, expected string or map"),
      refused("{}", single_key),
      refused(R"({"SetVolume": {"channel": "Mic", "value": 1}, "SetEncoder": {}})", single_key),
      refused(R"({"SetVolum": {}})", std::string("unknown variant `SetVolum`, ") + all_variants),
      refused(R"({"setvolume": {}})", std::string("unknown variant `setvolume`, ") + all_variants),
      refused(R"("SetCoughMute")", "invalid type: unit variant, expected struct variant"),
      refused(R"("SetLighting")", "invalid type: unit variant, expected newtype variant"),
      refused(R"({"SetCoughMute": [true]})", "invalid type: sequence, expected struct variant"),
      refused(R"({"SetCoughMute": null})", "invalid type: null, expected struct variant"),

      // Unit variant.
      ok(R"("BypassMicProcessing")", C{C::BypassMicProcessing{}}),
      ok(R"({"BypassMicProcessing": null})", C{C::BypassMicProcessing{}}),
      refused(R"({"BypassMicProcessing": true})",
              "invalid type: boolean `true`, expected unit variant"),
      refused(R"({"BypassMicProcessing": {}})", "invalid type: map, expected unit variant"),
  };
}

// Fields: widths, kinds, enumerations, missing and extra members.
std::vector<CommandCase> field_cases() {
  // Integer limits are tested on both sides of the edge: 255 reads as u8 and 256 does not, -128
  // reads as i8 and -129 does not. A number written with a fraction is refused even when it is
  // whole, as with 191.0. Members may come in any order and extra ones are skipped, but none may
  // be left out; with several absent, the message names the first. An enumeration is a string or
  // an object such as {"Mic": null}. Condenser with confirm_phantom_power false reads, so the
  // reader does not judge that combination.
  return {
      ok(R"({"SetVolume": {"channel": "Sample", "value": 255}})",
         C{C::SetVolume{VolumeChannel::Sample, 255}}),
      ok(R"({"SetVolume": {"value": 0, "channel": {"Mic": null}}})",
         C{C::SetVolume{VolumeChannel::Mic, 0}}),
      refused(R"({"SetVolume": {"channel": "Mic", "value": 256}})",
              "invalid value: integer `256`, expected u8"),
      refused(R"({"SetVolume": {"channel": "Mic", "value": -1}})",
              "invalid value: integer `-1`, expected u8"),
      refused(R"({"SetVolume": {"channel": "Mic", "value": 191.0}})",
              "invalid type: floating point `191.0`, expected u8"),
      refused(R"({"SetVolume": {"channel": "Mic", "value": "5"}})",
              "invalid type: string \"5\", expected u8"),
      refused(R"({"SetVolume": {"channel": "Mic"}})", "missing field `value`"),
      ok(R"({"AssignFader": {"fader": "D", "channel": "MicMonitor"}})",
         C{C::AssignFader{Fader::D, VolumeChannel::MicMonitor}}),
      refused(R"({"AssignFader": {"fader": 0, "channel": "Mic"}})",
              "invalid type: integer `0`, expected string or map"),
      ok(R"({"SetFaderMute": {"fader": "B", "muted": true}})", C{C::SetFaderMute{Fader::B, true}}),
      refused(R"({"SetFaderMute": {}})", "missing field `fader`"),
      ok(R"({"SetCoughMute": {"muted": false}})", C{C::SetCoughMute{false}}),
      refused(R"({"SetCoughMute": {}})", "missing field `muted`"),
      refused(R"({"SetCoughMute": {"muted": 1}})", "invalid type: integer `1`, expected a boolean"),
      ok(R"({"SetMicType": {"mic_type": "Condenser", "confirm_phantom_power": false}})",
         C{C::SetMicType{MicType::Condenser, false}}),
      ok(R"({"SetMicType": {"mic_type": "Jack", "confirm_phantom_power": false}})",
         C{C::SetMicType{MicType::Jack, false}}),
      refused(R"({"SetMicType": {"mic_type": "Condenser"}})",
              "missing field `confirm_phantom_power`"),
      ok(R"({"SetMicGain": {"mic_type": "Dynamic", "gain_db": 200}})",
         C{C::SetMicGain{MicType::Dynamic, 200}}),
      ok(R"({"SetEncoder": {"encoder": "Echo", "value": -128}})",
         C{C::SetEncoder{Knob::Echo, -128}}),
      ok(R"({"SetEncoder": {"encoder": "Pitch", "value": 127}})",
         C{C::SetEncoder{Knob::Pitch, 127}}),
      refused(R"({"SetEncoder": {"encoder": "Pitch", "value": 128}})",
              "invalid value: integer `128`, expected i8"),
      refused(R"({"SetEncoder": {"encoder": "Pitch", "value": -129}})",
              "invalid value: integer `-129`, expected i8"),
      ok(R"({"SetRoute": {"enabled": true, "output": "Sampler", "input": "Samples", "note": 1}})",
         C{C::SetRoute{RouteInput::Samples, RouteOutput::Sampler, true}}),
      refused(R"({"SetRoute": {"input": "Sample", "output": "Sampler", "enabled": true}})",
              std::string("unknown variant `Sample`, ") + route_inputs),
      ok(R"({"SetFaderMeter": {"on": true}})", C{C::SetFaderMeter{true}}),
      ok(R"({"SetAppLights": {"mask": 4294967295}})", C{C::SetAppLights{4294967295u}}),
      refused(R"({"SetAppLights": {"mask": 4294967296}})",
              "invalid value: integer `4294967296`, expected u32"),
      ok(R"({"Blackout": {"on": false}})", C{C::Blackout{false}}),
  };
}

// Records carried whole, in object or array form.
std::vector<CommandCase> record_cases() {
  // What lighting_array(6) must give: 1, 2, 3 for all eight fader colours and 9, 9, 9 for the four
  // single ones.
  Lighting uniform;
  uniform.fader_top.fill(Rgb{1, 2, 3});
  uniform.fader_bottom.fill(Rgb{1, 2, 3});
  uniform.button_on = uniform.button_off = uniform.encoder = uniform.accent = Rgb{9, 9, 9};
  // In array form the position decides the field, so the length must match exactly, and a short
  // array is not filled up with defaults. The nested eq array is checked by itself: nine values in
  // an otherwise complete MicFx give the error for length 10, not the one for the record. In
  // object form names decide, so the extra pitch member is skipped while a missing gender_range is
  // an error.
  return {
      ok(std::string(R"({"SetLighting": )") + lighting_object + "}",
         C{C::SetLighting{sample_lighting()}}),
      ok(R"({"SetLighting": )" + lighting_array(6) + "}", C{C::SetLighting{uniform}}),
      refused(R"({"SetLighting": )" + lighting_array(5) + "}",
              "invalid length 5, expected struct Lighting with 6 elements"),
      refused(R"({"SetLighting": )" + lighting_array(7) + "}",
              "invalid length 7, expected fewer elements in array"),
      refused(R"({"SetLighting": null})", "invalid type: null, expected struct Lighting"),
      ok(R"({"SetMicFx": [true, -128, 40, -20, 3, 6, [1, 2, 3, 4, 5, -1, -2, -3, -4, -5], 10]})",
         C{C::SetMicFx{sample_mic_fx()}}),
      refused(R"({"SetMicFx": [true, -128, 40, -20, 3, 6, [1, 2, 3, 4, 5, -1, -2, -3, -4, -5]]})",
              "invalid length 7, expected struct MicFx with 8 elements"),
      refused(R"({"SetMicFx": [true, 0, 0, 0, 0, 0, [0, 0, 0, 0, 0, 0, 0, 0, 0], 0]})",
              "invalid length 9, expected an array of length 10"),
      refused(R"({"SetMicFx": [true, -129, 0, 0, 0, 0, [0, 0, 0, 0, 0, 0, 0, 0, 0, 0], 0]})",
              "invalid value: integer `-129`, expected i8"),
      ok(R"({"SetVoiceFx": [true, false, false, true, 25]})",
         C{C::SetVoiceFx{VoiceFx{true, false, false, true, 25}}}),
      ok(R"({"SetVoiceFx": {"on": false, "megaphone": true, "robot": true, "hardtune": false,
                           "gender_range": 7, "pitch": 3}})",
         C{C::SetVoiceFx{VoiceFx{false, true, true, false, 7}}}),
      refused(R"({"SetVoiceFx": [true, false]})",
              "invalid length 2, expected struct VoiceFx with 5 elements"),
      refused(R"({"SetVoiceFx": {"on": true, "megaphone": true, "robot": true, "hardtune": true}})",
              "missing field `gender_range`"),
  };
}

TEST(DeviceCommandJson, ReadsEveryTaggedFormWithTheReadersTexts) {
  std::vector<CommandCase> cases = outer_form_cases();
  // The braced list owns both vectors until the loop ends, so the ranges being copied stay valid.
  for (auto part : {field_cases(), record_cases()}) {
    cases.insert(cases.end(), part.begin(), part.end());
  }
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = DeviceCommand::from_json(value_of(c.json));
    if (c.expected) {
      // Must come before *read, since there is no command to look at after a failed read. A
      // failure here ends the whole test, so later rows are not run.
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(*read, *c.expected);
      // Compares the name as well, which is derived from the variant and not stored in the row.
      EXPECT_EQ(read->name(), c.expected->name());
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message, c.error);
      EXPECT_EQ(read.error().text(), c.error);  // read from a value: no place
    }
  }
}

TEST(DeviceCommandJson, VariantIndicesAndNamesFollowTheTable) {
  // The commands are built with default fields because only the variant matters here. Indices
  // count from 0 in the order of all_variants, so these three checks pin the first, ninth and last
  // places.
  EXPECT_EQ(C{C::SetVolume{}}.index(), 0u);
  EXPECT_EQ(C{C::BypassMicProcessing{}}.index(), 8u);
  EXPECT_EQ(C{C::SetVoiceFx{}}.index(), 14u);
  EXPECT_EQ(C{C::SetRoute{}}.name(), "SetRoute");
  EXPECT_EQ(C{C::SetAppLights{}}.name(), "SetAppLights");
}

}  // namespace
}  // namespace quorvel::hal
