/*
 * Checks how the lighting and effects records are read from JSON and written back, down to the
 * exact error wording. The tables of cases go through check_reads, which feeds one string to two
 * readers: one working on an already parsed value, the other directly on text. Their messages
 * differ here only for over-long arrays. Literal output strings and round trips then fix field
 * order and number formatting for the writing side.
 */
#include <gtest/gtest.h>

#include <string>

#include "json_support.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/hal/effects.hpp"
#include "quorvel/hal/lighting.hpp"

namespace quorvel::hal {
namespace {

namespace json = base::json;
using testing::message_of;
using testing::value_of;

// One input with its expected outcome. Leaving out the third member makes both readers answer to
// from_value, so a row spells out a third string only where the text reader words its refusal
// differently.
struct ReadCase {
  std::string json;
  std::string from_value;  // "ok" or the message when read from a parsed value
  std::string from_text;   // the same from text, when it differs ("" = as from_value)
};

// T is the record to read and has to be named by the caller, since nothing in the argument reveals
// it. The JSON of a case must be well formed, because it is parsed to a value before the first
// check.
template <class T>
void check_reads(std::initializer_list<ReadCase> cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(message_of(json::from_value<T>(value_of(c.json))), c.from_value);
    auto text = json::from_text<T>(c.json);
    EXPECT_EQ(message_of(text), c.from_text.empty() ? c.from_value : c.from_text);
  }
}

TEST(LightingJson, RgbIsAnArrayOfThreeBytes) {
  check_reads<Rgb>({
      {"[255, 0, 128]", "ok"},
      {"[256, 0, 0]", "invalid value: integer `256`, expected u8"},
      {"[-1, 0, 0]", "invalid value: integer `-1`, expected u8"},
      {"[1.5, 0, 0]", "invalid type: floating point `1.5`, expected u8"},
      {"[1, 2]", "invalid length 2, expected tuple struct Rgb with 3 elements"},
      {"[1, 2, 3, 4]", "invalid length 4, expected fewer elements in array", "trailing characters"},
      {R"({"r": 1, "g": 2, "b": 3})", "invalid type: map, expected tuple struct Rgb"},
  });
  // The error table compares messages only, so a successful read needs this separate check that
  // the three numbers land in order.
  EXPECT_EQ(json::from_text<Rgb>("[255, 0, 128]").value(), (Rgb{255, 0, 128}));
  EXPECT_EQ(json::to_compact(Rgb{255, 0, 128}).value(), "[255,0,128]");
}

TEST(LightingJson, LightingNeedsAllSixFields) {
  const std::string four = "[[1,2,3],[1,2,3],[1,2,3],[1,2,3]]";
  const std::string tail = R"("button_on": [1,2,3], "button_off": [1,2,3], "encoder": [1,2,3])";
  check_reads<Lighting>({
      {R"({"fader_top": )" + four + R"(, "fader_bottom": )" + four + ", " + tail +
           R"(, "accent": [4,5,6], "glow": true})",
       "ok"},
      {R"({"fader_top": )" + four + R"(, "fader_bottom": )" + four + ", " + tail + "}",
       "missing field `accent`"},
      {R"({"fader_top": [[1,2,3],[1,2,3],[1,2,3]]})",
       "invalid length 3, expected an array of length 4"},
      {"[" + four + "]", "invalid length 1, expected struct Lighting with 6 elements"},
      {"null", "invalid type: null, expected struct Lighting"},
  });
  // Only two colours are set. The zeros that follow the first triple in the expected text come
  // from a default Lighting, which starts out black.
  Lighting l;
  l.fader_top[0] = {53, 200, 240};
  l.accent = {154, 108, 255};
  const std::string pretty = json::to_pretty(l).value();
  EXPECT_TRUE(pretty.starts_with(
      "{\n  \"fader_top\": [\n    [\n      53,\n      200,\n      240\n    ],\n    [\n      0,"))
      << pretty;
  EXPECT_EQ(json::from_text<Lighting>(pretty).value(), l);
}

TEST(EffectsJson, MicFxAndVoiceFxReadEveryWidthExactly) {
  const std::string eq10 = "[0,0,0,0,0,0,0,0,0,0]";
  // Builds a complete MicFx object in which three members vary. The arguments are pasted in as raw
  // JSON, so "-129" becomes a number and an array can have any length.
  auto mic = [&](std::string gate_threshold, std::string attenuation, std::string eq) {
    return R"({"gate_on": false, "gate_threshold": )" + gate_threshold +
           R"(, "gate_attenuation": )" + attenuation +
           R"(, "comp_threshold": 0, "comp_ratio": 0, "comp_makeup": 0, "eq": )" + eq +
           R"(, "deesser": 0})";
  };
  // The limits are tested from both sides: -128 still fits i8 while -129 does not. With several
  // members absent, the first one in declaration order is named: {} reports gate_on, and giving
  // the first two moves the report on to gate_attenuation.
  check_reads<MicFx>({
      {mic("-128", "0", eq10), "ok"},
      {mic("-129", "0", eq10), "invalid value: integer `-129`, expected i8"},
      {mic("0", "300", eq10), "invalid value: integer `300`, expected u8"},
      {mic("0", "0", "[0,0,0,0,0,0,0,0,0]"), "invalid length 9, expected an array of length 10"},
      {mic("0", "0", "[0,0,0,0,0,0,0,0,0,0,0]"),
       "invalid length 11, expected fewer elements in array", "trailing characters"},
      {"{}", "missing field `gate_on`"},
      {R"({"gate_on": true, "gate_threshold": 0})", "missing field `gate_attenuation`"},
      {"5", "invalid type: integer `5`, expected struct MicFx"},
  });
  // The record is accepted as a positional array or as an object. The unknown key pitch is skipped
  // without an error, and the number 1 is not taken as a boolean.
  check_reads<VoiceFx>({
      {"[true, false, false, true, 25]", "ok"},
      {"[true, false]", "invalid length 2, expected struct VoiceFx with 5 elements"},
      {"[true, false, false, true, 25, 1]", "invalid length 6, expected fewer elements in array",
       "trailing characters"},
      {R"({"on": true, "megaphone": true, "robot": false, "hardtune": false, "pitch": 3,
           "gender_range": 50})",
       "ok"},
      {R"({"on": true, "megaphone": true, "robot": false, "hardtune": false})",
       "missing field `gender_range`"},
      {R"({"on": 1, "megaphone": true, "robot": false, "hardtune": false, "gender_range": 5})",
       "invalid type: integer `1`, expected a boolean"},
  });
  EXPECT_EQ(json::from_text<VoiceFx>("[true, false, false, true, 25]").value(),
            (VoiceFx{true, false, false, true, 25}));

  // The bypass settings are not all zero: the gate threshold is written as -59.
  MicFx fx = MicFx::bypass();
  EXPECT_EQ(json::to_compact(fx).value(),
            R"({"gate_on":false,"gate_threshold":-59,"gate_attenuation":0,"comp_threshold":0,)"
            R"("comp_ratio":0,"comp_makeup":0,"eq":[0,0,0,0,0,0,0,0,0,0],"deesser":0})");
}

}  // namespace
}  // namespace quorvel::hal
