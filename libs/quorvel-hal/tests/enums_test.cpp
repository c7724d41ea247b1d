/*
 * Checks how the console's enumerations pass to and from JSON: as exact names, in index order,
 * with fixed messages for what is refused. The first test writes whole enumerations through
 * all_written and pins some indices, display names and light bits. The other two read single
 * values through value_of and json::from_value and turn the outcome into text with message_of, so
 * one string comparison covers both success ("ok") and failure.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "json_support.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/hal/enums.hpp"

namespace quorvel::hal {
namespace {

namespace json = base::json;
using testing::message_of;
using testing::value_of;

// Every value of E, given in reverse so that the writer has to restore index order.
template <class E>
std::string all_written() {
  std::set<E> all;
  // The condition compares before it decrements, so four names give 3, 2, 1, 0, and an empty table
  // gives no pass. The cast relies on enumerators that run from 0 without gaps, in the order of
  // the name table.
  for (std::size_t i = json::enum_names<E>().size(); i-- > 0;) all.insert(static_cast<E>(i));
  return json::to_compact(all).value();
}

TEST(ConsoleEnums, OrdersAndSpellings) {
  EXPECT_EQ(all_written<VolumeChannel>(),
            R"(["Mic","LineIn","Console","System","Game","Chat","Sample","Music","Headphones",)"
            R"("MicMonitor","LineOut"])");
  // Neither name nor number carries over from the channels: the channel is `Sample` at index 6,
  // the input `Samples` at index 7.
  EXPECT_EQ(all_written<RouteInput>(),
            R"(["Mic","Chat","Music","Game","Console","LineIn","System","Samples"])");
  EXPECT_EQ(all_written<RouteOutput>(),
            R"(["Headphones","BroadcastMix","ChatMic","Sampler","LineOut"])");
  EXPECT_EQ(all_written<PanelButton>(),
            R"(["Fader1Mute","Fader2Mute","Fader3Mute","Fader4Mute","Bleep","Cough",)"
            R"("EffectSelect1","EffectSelect2","EffectSelect3","EffectSelect4","EffectSelect5",)"
            R"("EffectSelect6","EffectFx","EffectMegaphone","EffectRobot","EffectHardTune",)"
            R"("SamplerSelectA","SamplerSelectB","SamplerSelectC","SamplerTopLeft",)"
            R"("SamplerTopRight","SamplerBottomLeft","SamplerBottomRight","SamplerClear"])");
  EXPECT_EQ(all_written<Knob>(), R"(["Pitch","Gender","Reverb","Echo"])");
  EXPECT_EQ(all_written<Fader>(), R"(["A","B","C","D"])");
  EXPECT_EQ(all_written<MicType>(), R"(["Dynamic","Condenser","Jack"])");
  EXPECT_EQ(all_written<ButtonBehaviour>(), R"(["Toggle","PushToTalk","PushToMute"])");
  EXPECT_EQ(all_written<DeviceModel>(), R"(["GoXlrFull","GoXlrMini"])");
  EXPECT_EQ(all_written<BackendKind>(), R"(["Hardware","Simulator"])");

  // Shared names sit at different indices in the channel and routing enumerations.
  EXPECT_EQ(static_cast<int>(VolumeChannel::Music), 7);
  // A cast from channel to input would pick the wrong entry: channel 7 is Music, while input 7 is
  // Samples.
  EXPECT_EQ(static_cast<int>(RouteInput::Music), 2);
  EXPECT_EQ(static_cast<int>(VolumeChannel::LineOut), 10);
  EXPECT_EQ(static_cast<int>(RouteOutput::LineOut), 4);

  // The display name is for people and is no JSON name: reading "GoXLR" as a DeviceModel is
  // refused in the last test.
  EXPECT_EQ(display_name(DeviceModel::GoXlrFull), "GoXLR");
  EXPECT_EQ(display_name(DeviceModel::GoXlrMini), "GoXLR Mini");
  EXPECT_EQ(name_of(DeviceModel::GoXlrMini), "GoXlrMini");
  // A button's light bit is 1 shifted by its index, so reordering PanelButton moves the bits too.
  // SamplerSelectA stands at index 16 and SamplerClear, the last of 24, at 23.
  EXPECT_EQ(light_bit(PanelButton::Fader1Mute), 1u);
  EXPECT_EQ(light_bit(PanelButton::SamplerSelectA), 1u << 16);
  EXPECT_EQ(light_bit(PanelButton::SamplerClear), 1u << 23);
}

// Tail of the unknown-variant message, with the names in index order; a channel added, renamed or
// moved has to be followed here.
constexpr const char* channels_expected =
    "expected one of `Mic`, `LineIn`, `Console`, `System`, `Game`, `Chat`, `Sample`, `Music`, "
    "`Headphones`, `MicMonitor`, `LineOut`";
constexpr const char* inputs_expected =
    "expected one of `Mic`, `Chat`, `Music`, `Game`, `Console`, `LineIn`, `System`, `Samples`";

struct EnumCase {
  const char* json;
  std::string channel;  // reading as a VolumeChannel: "ok" or the message
  std::string input;    // reading as a RouteInput
};

TEST(ConsoleEnums, ReadsNamesAndSingleMemberObjectsOnly) {
  // Two forms are accepted: the exact name, or an object with that name as its one key and null as
  // the value. Case and spaces count, so `mic` and ` Mic` are unknown variants, and two keys are
  // refused although both are valid names.
  const EnumCase cases[] = {
      {R"("Mic")", "ok", "ok"},
      {R"({"Mic": null})", "ok", "ok"},
      {R"("Sample")", "ok", std::string("unknown variant `Sample`, ") + inputs_expected},
      {R"("Samples")", std::string("unknown variant `Samples`, ") + channels_expected, "ok"},
      {R"("mic")", std::string("unknown variant `mic`, ") + channels_expected,
       std::string("unknown variant `mic`, ") + inputs_expected},
      {R"("MIC")", std::string("unknown variant `MIC`, ") + channels_expected,
       std::string("unknown variant `MIC`, ") + inputs_expected},
      {R"(" Mic")", std::string("unknown variant ` Mic`, ") + channels_expected,
       std::string("unknown variant ` Mic`, ") + inputs_expected},
      {R"({"Mic": 0})", "invalid type: integer `0`, expected unit variant",
       "invalid type: integer `0`, expected unit variant"},
      {R"({"Mic": {}})", "invalid type: map, expected unit variant",
       "invalid type: map, expected unit variant"},
      {R"({})", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"({"Mic": null, "Chat": null})", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"(0)", "invalid type: integer `0`, expected string or map",
       "invalid type: integer `0`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map",
       "invalid type: null, expected string or map"},
  };
  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.json);
    const json::Value v = value_of(c.json);
    EXPECT_EQ(message_of(json::from_value<VolumeChannel>(v)), c.channel);
    EXPECT_EQ(message_of(json::from_value<RouteInput>(v)), c.input);
    // A file's text reads by the same rules (its failures also carry a place).
    auto from_text = json::from_text<VolumeChannel>(c.json);
    // The message equals the one from from_value because the place in the text is kept beside it,
    // not inside it.
    EXPECT_EQ(message_of(from_text), c.channel);
    if (!from_text) {
      EXPECT_TRUE(from_text.error().has_position());
    }
  }
  // The table tells success from failure but not which enumerator came out; these reads pin the
  // value itself.
  EXPECT_EQ(json::from_value<VolumeChannel>(value_of(R"({"Mic": null})")).value(),
            VolumeChannel::Mic);
  EXPECT_EQ(json::from_value<RouteInput>(value_of(R"("Samples")")).value(), RouteInput::Samples);
  EXPECT_EQ(json::from_value<VolumeChannel>(value_of(R"("Sample")")).value(),
            VolumeChannel::Sample);
}

TEST(ConsoleEnums, OtherEnumerationsRefuseNumbersAndCase) {
  // The index of a valid enumerator is still refused: 0 does not read as Fader::A.
  EXPECT_EQ(message_of(json::from_value<Fader>(value_of("0"))),
            "invalid type: integer `0`, expected string or map");
  EXPECT_EQ(json::from_value<Fader>(value_of(R"("A")")).value(), Fader::A);
  EXPECT_EQ(message_of(json::from_value<Fader>(value_of(R"("a")"))),
            "unknown variant `a`, expected one of `A`, `B`, `C`, `D`");
  EXPECT_EQ(message_of(json::from_value<Knob>(value_of(R"("Volume")"))),
            "unknown variant `Volume`, expected one of `Pitch`, `Gender`, `Reverb`, `Echo`");
  // With exactly two names the message reads "expected X or Y"; the longer lists above use
  // "expected one of".
  EXPECT_EQ(message_of(json::from_value<DeviceModel>(value_of(R"("GoXLR")"))),
            "unknown variant `GoXLR`, expected `GoXlrFull` or `GoXlrMini`");
}

}  // namespace
}  // namespace quorvel::hal
