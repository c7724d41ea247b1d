/*
 * Fixes how device state and saved state travel to and from JSON, and what a fresh state holds for
 * a given model. A sample state and its literal file text anchor the writing side, while
 * state_with supplies an object with just the required members for the reading tests to extend.
 * The microphone level is written but dropped on reading, so round-trip comparisons clear it
 * first. Map keys and set members come out in a fixed order whatever the insertion order, which is
 * what makes comparing whole files possible.
 */
#include <gtest/gtest.h>

#include <string>

#include "json_support.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/hal/state.hpp"

namespace quorvel::hal {
namespace {

namespace json = base::json;
using testing::message_of;
using testing::value_of;
using VC = VolumeChannel;

// A state with something in every kind of field, its maps filled out of index order.
DeviceState sample_state() {
  // Members not set below keep their defaults, and sample_file depends on them: mic_fx and
  // lighting are null, fader_meter is true and mic_processing_bypassed is false.
  DeviceState s;
  s.volumes[VC::Music] = 10;
  s.volumes[VC::Mic] = 191;
  s.fader_channels = {VC::Mic, VC::Music, VC::Chat, VC::Sample};
  s.fader_muted = {false, true, false, false};
  s.cough_muted = true;
  s.mic_type = MicType::Condenser;
  s.mic_gain_db[MicType::Jack] = 72;
  s.mic_gain_db[MicType::Dynamic] = 40;
  s.encoders[Knob::Echo] = 12;
  s.encoders[Knob::Pitch] = -3;
  // Cough is listed first here but Bleep comes first in the file, since the set orders its members
  // itself.
  s.pressed = {PanelButton::Cough, PanelButton::Bleep};
  // An input with no outputs keeps its key and is written as an empty array rather than left out.
  s.routing[RouteInput::Samples] = {};
  s.routing[RouteInput::Mic] = {RouteOutput::LineOut, RouteOutput::Headphones};
  s.voice_fx = VoiceFx{true, false, false, true, 25};
  // The largest value an unsigned 32-bit number holds, so a writer going through a signed 32-bit
  // type would show up as a negative number.
  s.app_lights = 4294967295u;
  s.mic_level = 812;
  return s;
}

// The exact text to_pretty must give for sample_state wrapped in a SavedState: two-space indent,
// one array element per line, an empty array as [] and no newline at the end. A change to a
// default, a member's position or the enum order of a key shows up here.
constexpr const char* sample_file =
    R"({
  "serial": "S123",
  "saved_unix": 1700000000,
  "state": {
    "volumes": {
      "Mic": 191,
      "Music": 10
    },
    "fader_channels": [
      "Mic",
      "Music",
      "Chat",
      "Sample"
    ],
    "fader_muted": [
      false,
      true,
      false,
      false
    ],
    "cough_muted": true,
    "mic_type": "Condenser",
    "mic_gain_db": {
      "Dynamic": 40,
      "Jack": 72
    },
    "encoders": {
      "Pitch": -3,
      "Echo": 12
    },
    "pressed": [
      "Bleep",
      "Cough"
    ],
    "routing": {
      "Mic": [
        "Headphones",
        "LineOut"
      ],
      "Samples": []
    },
    "mic_processing_bypassed": false,
    "mic_fx": null,
    "voice_fx": {
      "on": true,
      "megaphone": false,
      "robot": false,
      "hardtune": true,
      "gender_range": 25
    },
    "lighting": null,
    "fader_meter": true,
    "app_lights": 4294967295,
    "mic_level": 812
  }
})";

TEST(SavedStateJson, StateFileIsWrittenByteExactlyAndReadsBackWithoutTheLevel) {
  SavedState saved{"S123", 1700000000, sample_state()};
  saved.state.motor_pending[1] = 200;  // working members never reach the file
  const std::string file = json::to_pretty(saved).value();
  EXPECT_EQ(file, sample_file);

  auto back = saved_state_from_text(file);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  SavedState expected{"S123", 1700000000, sample_state()};
  // The reader leaves the level empty even though the file holds 812, so the expected state must
  // have none either.
  expected.state.mic_level.reset();
  EXPECT_EQ(*back, expected);
  // What was read writes back to the same file, the level then null.
  std::string relevel = sample_file;
  // Replaces the first "812" in the text, which is the level because those digits occur nowhere
  // earlier. New sample values have to keep it that way.
  relevel.replace(relevel.find("812"), 3, "null");
  EXPECT_EQ(json::to_pretty(*back).value(), relevel);
}

// The required members of a state, in a form the cases below extend.
constexpr const char* base_members =
    R"("volumes": {"Mic": 1}, "fader_channels": ["Mic", "Chat", "Game", "Music"],
       "fader_muted": [false, false, false, false], "cough_muted": false, "mic_type": "Jack",
       "mic_gain_db": {}, "encoders": {}, "pressed": [], "routing": {})";

// Wraps the required members in braces and appends extra after a comma. Pass the bare member text
// without a leading comma; an empty string adds nothing, so no stray comma is left behind.
std::string state_with(std::string extra) {
  return std::string("{") + base_members + (extra.empty() ? "" : ", " + extra) + "}";
}

TEST(DeviceStateJson, ReadsDefaultsAndSkipsTheLevel) {
  // The level is given as an object instead of a number to show that its value is passed over
  // without being checked for type.
  auto plain = json::from_text<DeviceState>(state_with(R"("mic_level": {"any": [1, 2]})"));
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_FALSE(plain->mic_processing_bypassed);
  EXPECT_TRUE(plain->fader_meter);
  EXPECT_EQ(plain->app_lights, 0u);
  EXPECT_EQ(plain->mic_level, std::nullopt);
  EXPECT_EQ(plain->mic_fx, std::nullopt);
  EXPECT_EQ(plain->fader_channels[3], VC::Music);

  // A repeated key inside a map is allowed and the last one wins, so Mic ends up as 2. Repeating a
  // member of the state itself is refused instead, as the duplicate volumes case in the refusal
  // test shows. Repeated buttons in pressed collapse into one.
  auto merged = json::from_text<DeviceState>(
      R"({"volumes": {"Mic": 1, "Mic": 2}, "fader_channels": ["Mic", "Chat", "Game", "Music"],
          "fader_muted": [false, false, false, false], "cough_muted": false, "mic_type": "Jack",
          "mic_gain_db": {}, "encoders": {"Pitch": -128}, "pressed": ["Cough", "Bleep", "Cough"],
          "routing": {"Mic": ["LineOut", "Headphones"], "Chat": []}, "fader_meter": false})");
  ASSERT_TRUE(merged.has_value()) << merged.error().text();
  EXPECT_EQ(merged->volumes.at(VC::Mic), 2);
  EXPECT_EQ(merged->encoders.at(Knob::Pitch), -128);
  EXPECT_EQ(merged->pressed, (std::set<PanelButton>{PanelButton::Bleep, PanelButton::Cough}));
  EXPECT_EQ(merged->routing.at(RouteInput::Chat), std::set<RouteOutput>{});
  EXPECT_FALSE(merged->fader_meter);
  // Mic was read as LineOut then Headphones and is written the other way round, so the order in
  // the input does not survive.
  EXPECT_EQ(json::to_compact(merged->routing).value(),
            R"({"Mic":["Headphones","LineOut"],"Chat":[]})");

  // The array form: nine elements give every default; 10 to 15 may be left off from the end.
  auto nine = json::from_text<DeviceState>(
      R"([{}, ["Mic", "Mic", "Mic", "Mic"], [true, true, true, true], false, "Dynamic", {}, {},
          [], {}])");
  ASSERT_TRUE(nine.has_value()) << nine.error().text();
  EXPECT_TRUE(nine->fader_meter);
  EXPECT_EQ(nine->app_lights, 0u);
  // The six values after the first nine are, in order, mic_processing_bypassed, mic_fx, voice_fx,
  // lighting, fader_meter and app_lights. The level has no place in the array form.
  auto fifteen = json::from_text<DeviceState>(
      R"([{}, ["Mic", "Mic", "Mic", "Mic"], [true, true, true, true], false, "Dynamic", {}, {},
          [], {}, true, null, null, null, false, 7])");
  ASSERT_TRUE(fifteen.has_value()) << fifteen.error().text();
  EXPECT_TRUE(fifteen->mic_processing_bypassed);
  EXPECT_EQ(fifteen->app_lights, 7u);
}

// A text that must be refused and the exact message expected, without the position, which is
// checked separately.
struct StateCase {
  std::string text;
  const char* error;
};

TEST(DeviceStateJson, RefusalsCarryTheReadersTextAndAPlace) {
  // Many of these inputs also lack required members. They still report the bad value, because
  // reading stops at the first error and missing members are noticed only once the object ends.
  // The pressed case therefore supplies everything else, and the array with eight elements is
  // complete up to routing, the ninth.
  const StateCase cases[] = {
      {"5", "invalid type: integer `5`, expected struct DeviceState"},
      {state_with(R"("volumes": {})"), "duplicate field `volumes`"},
      {R"({"volumes": {}, "fader_channels": ["Mic", "Chat", "Game"]})",
       "invalid length 3, expected an array of length 4"},
      {R"({"volumes": {}, "fader_channels": ["Mic", "Chat", "Game", "Music", "Mic"]})",
       "trailing characters"},
      {R"({"volumes": {"Mic": 256}})", "invalid value: integer `256`, expected u8"},
      {R"({"volumes": {"Mic": -1}})", "invalid value: integer `-1`, expected u8"},
      {R"({"volumes": {"Mic": 1.0}})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"volumes": {"Samples": 1}})",
       "unknown variant `Samples`, expected one of `Mic`, `LineIn`, `Console`, `System`, `Game`, "
       "`Chat`, `Sample`, `Music`, `Headphones`, `MicMonitor`, `LineOut`"},
      {R"({"encoders": {"Pitch": -129}})", "invalid value: integer `-129`, expected i8"},
      {R"({"routing": {"Mic": ["Sample"]}})",
       "unknown variant `Sample`, expected one of `Headphones`, `BroadcastMix`, `ChatMic`, "
       "`Sampler`, `LineOut`"},
      {state_with(R"("mic_fx": {})"), "missing field `gate_on`"},
      {state_with(R"("app_lights": 4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {state_with(R"("fader_meter": null)"), "invalid type: null, expected a boolean"},
      {R"({"volumes": {}, "fader_channels": ["Mic", "Chat", "Game", "Music"],
           "fader_muted": [false, false, false, false], "cough_muted": false, "mic_type": "Jack",
           "mic_gain_db": {}, "encoders": {}, "routing": {}})",
       "missing field `pressed`"},
      {R"([{}, ["Mic", "Mic", "Mic", "Mic"], [true, true, true, true], false, "Dynamic", {}, {},
           []])",
       "invalid length 8, expected struct DeviceState with 15 elements"},
      {R"([{}, ["Mic", "Mic", "Mic", "Mic"], [true, true, true, true], false, "Dynamic", {}, {},
           [], {}, true, null, null, null, false, 7, 812])",
       "trailing characters"},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::from_text<DeviceState>(c.text);
    // Has to stop the test on failure, since the lines after it read the error of the result.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.error);
    EXPECT_TRUE(read.error().has_position());
  }
  // From a parsed value an over-long array names its length instead.
  auto value = json::from_value<DeviceState>(value_of(
      R"([{}, ["Mic", "Mic", "Mic", "Mic"], [true, true, true, true], false, "Dynamic", {}, {},
          [], {}, true, null, null, null, false, 7, 812])"));
  // The message gives the full count of 16 elements, one more than the 15 places of the array
  // form. The same input read from text says only "trailing characters".
  EXPECT_EQ(message_of(value), "invalid length 16, expected fewer elements in array");
}

TEST(SavedStateJson, SerialIsOptionalAndTheRestRequired) {
  const std::string state = state_with("");
  auto no_serial = saved_state_from_text(R"({"saved_unix": 5, "state": )" + state + "}");
  ASSERT_TRUE(no_serial.has_value()) << no_serial.error().text();
  EXPECT_EQ(no_serial->serial, std::nullopt);
  EXPECT_EQ(no_serial->saved_unix, 5u);

  EXPECT_EQ(message_of(saved_state_from_text(R"({"serial": "S", "state": )" + state + "}")),
            "missing field `saved_unix`");
  EXPECT_EQ(message_of(saved_state_from_text(R"({"serial": null, "saved_unix": 5})")),
            "missing field `state`");
  // The expected count of 4 includes the optional consent flag, although three elements are enough
  // to be accepted.
  EXPECT_EQ(message_of(saved_state_from_text("[]")),
            "invalid length 0, expected struct SavedState with 4 elements");
  EXPECT_EQ(message_of(saved_state_from_text(R"({"saved_unix": -1, "state": )" + state + "}")),
            "invalid value: integer `-1`, expected u64");
  // After the closing brace only whitespace may follow: the x is refused, while the newlines and
  // space in the next case are accepted.
  auto trailing = saved_state_from_text(R"({"saved_unix": 5, "state": )" + state + "} x");
  EXPECT_EQ(message_of(trailing), "trailing characters");
  auto spaced = saved_state_from_text(R"({"saved_unix": 5, "state": )" + state + "}\n \n");
  EXPECT_TRUE(spaced.has_value());
}

TEST(SavedStateJson, PhantomPowerConsentIsWrittenAfterTheStateOnlyWhenGiven) {
  SavedState saved{"S123", 1700000000, sample_state()};
  saved.state.mic_level.reset();
  const std::string without = json::to_pretty(saved).value();
  // A false flag is left out altogether instead of being written as false, so a file without
  // consent looks the same as one from before the member existed.
  EXPECT_EQ(without.find("phantom_power_confirmed"), std::string::npos);
  auto old_file = saved_state_from_text(without);
  ASSERT_TRUE(old_file.has_value()) << old_file.error().text();
  EXPECT_FALSE(old_file->phantom_power_confirmed);

  saved.phantom_power_confirmed = true;
  const std::string with = json::to_pretty(saved).value();
  // Dropping the last two characters removes the newline and the closing brace, so the new member
  // can be appended and the object closed again. This also proves that nothing else in the file
  // changes when consent is given.
  EXPECT_EQ(with,
            without.substr(0, without.size() - 2) + ",\n  \"phantom_power_confirmed\": true\n}");
  auto back = saved_state_from_text(with);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, saved);
  // The array form takes the consent as an optional fourth element.
  const std::string state = state_with("");
  // The elements are serial, saved_unix, state and consent. A null serial stands for none.
  auto array = saved_state_from_text("[null, 5, " + state + ", true]");
  ASSERT_TRUE(array.has_value()) << array.error().text();
  EXPECT_TRUE(array->phantom_power_confirmed);
  EXPECT_EQ(message_of(saved_state_from_text(
                R"({"saved_unix": 5, "phantom_power_confirmed": 1, "state": )" + state + "}")),
            "invalid type: integer `1`, expected a boolean");
}

// Compares the starting state of the two models, then uses a trimmed capability record to show
// that the state is derived from the capabilities passed in and not from the model name alone.
TEST(DeviceStateModel, InitialStateFollowsTheModel) {
  const DeviceState full = initial_device_state(DeviceCaps::for_model(DeviceModel::GoXlrFull));
  const DeviceState mini = initial_device_state(DeviceCaps::for_model(DeviceModel::GoXlrMini));
  EXPECT_EQ(mini.volumes.size(), 11u);
  EXPECT_EQ(mini.volumes.at(VC::Sample), 191);
  // The mini has no encoders, so its map is empty instead of holding zero entries; the full model
  // gets one entry for each of its four.
  EXPECT_TRUE(mini.encoders.empty());
  EXPECT_EQ(full.encoders.size(), 4u);
  EXPECT_EQ(full.mic_gain_db.at(MicType::Condenser), 40);
  EXPECT_EQ(mini.fader_channels, (std::array{VC::Mic, VC::Music, VC::Chat, VC::System}));
  EXPECT_EQ(full.mic_type, MicType::Dynamic);
  EXPECT_TRUE(full.fader_meter);
  EXPECT_EQ(
      json::to_compact(mini.routing).value(),
      R"({"Mic":["BroadcastMix","ChatMic","Sampler","LineOut"],"Chat":["Headphones","LineOut"],)"
      R"("Music":["Headphones","BroadcastMix","LineOut"],"Game":["Headphones","BroadcastMix",)"
      R"("LineOut"],"Console":["Headphones","BroadcastMix","LineOut"],"LineIn":["Headphones"],)"
      R"("System":["Headphones","LineOut"],"Samples":["Headphones","BroadcastMix","ChatMic",)"
      R"("LineOut"]})");

  // A narrower model: gains capped by its range, dropped outputs leave empty sets.
  DeviceCaps narrow = DeviceCaps::for_model(DeviceModel::GoXlrMini);
  // The starting gain is 40 on an unrestricted model, so a maximum of 30 lowers it to 30.
  narrow.mic_analog_gain.max_db = 30;
  // LineIn is listed before Chat, yet Chat is written first, so the order of this list does not
  // decide the order in the output. Chat starts with Headphones and LineOut and keeps the latter;
  // LineIn starts with Headphones alone and is left with an empty set.
  narrow.route_inputs = {RouteInput::LineIn, RouteInput::Chat};
  narrow.route_outputs = {RouteOutput::LineOut};
  const DeviceState s = initial_device_state(narrow);
  EXPECT_EQ(s.mic_gain_db.at(MicType::Jack), 30);
  EXPECT_EQ(json::to_compact(s.routing).value(), R"({"Chat":["LineOut"],"LineIn":[]})");
}

}  // namespace
}  // namespace quorvel::hal
