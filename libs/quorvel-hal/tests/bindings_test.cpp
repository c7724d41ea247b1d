/*
 * Checks how mute-button bindings are written as JSON and read back by two readers that treat bad
 * input differently. mute_bindings_from_file_text takes raw text and answers with either the
 * bindings it holds or the complete defaults, without reporting an error.
 * MuteBindings::from_json_value takes JSON that is already parsed and returns an error, whose
 * wording is compared exactly. Both readers are driven by tables of inputs and expected outcomes,
 * and SCOPED_TRACE names the failing row. The tests share no state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "json_support.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/hal/bindings.hpp"

namespace quorvel::hal {
namespace {

namespace json = base::json;
using B = ButtonBehaviour;
using P = PanelButton;
using testing::message_of;
using testing::value_of;

// The key in the pair is const because the list is assigned straight to the map, whose elements
// have const keys. The assignment replaces the whole map, so the result holds just the listed
// buttons and none of the defaults.
MuteBindings bindings(std::initializer_list<std::pair<const P, B>> entries) {
  MuteBindings b;
  b.behaviors = entries;
  return b;
}

TEST(MuteBindingsJson, DefaultsBindTheFourFaderMutesAndCough) {
  const MuteBindings d = default_mute_bindings();
  // The count rules out additional bindings that the lookups below would not notice.
  EXPECT_EQ(d.behaviors.size(), 5u);
  EXPECT_EQ(d.behaviour_of(P::Fader1Mute), B::Toggle);
  EXPECT_EQ(d.behaviour_of(P::Fader4Mute), B::Toggle);
  EXPECT_EQ(d.behaviour_of(P::Cough), B::PushToMute);
  // A button without a binding gives nullopt, which is distinct from every behaviour.
  EXPECT_EQ(d.behaviour_of(P::Bleep), std::nullopt);
}

TEST(MuteBindingsJson, FileFormIsWrittenByteExactlyInButtonOrder) {
  MuteBindings b;
  // Inserted in the reverse of the expected output, so the written order must come from the button
  // keys. It is not alphabetical either: Fader1Mute comes before Cough.
  b.behaviors[P::SamplerClear] = B::PushToTalk;
  b.behaviors[P::Cough] = B::PushToMute;
  b.behaviors[P::Fader1Mute] = B::Toggle;
  const std::string file = json::to_pretty(b).value();
  // The comparison covers the two-space indent and the absence of a newline after the last brace.
  EXPECT_EQ(file,
            "{\n"
            "  \"behaviors\": {\n"
            "    \"Fader1Mute\": \"Toggle\",\n"
            "    \"Cough\": \"PushToMute\",\n"
            "    \"SamplerClear\": \"PushToTalk\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(mute_bindings_from_file_text(file), b);
  EXPECT_EQ(
      json::to_compact(b).value(),
      R"({"behaviors":{"Fader1Mute":"Toggle","Cough":"PushToMute","SamplerClear":"PushToTalk"}})");

  // No bindings at all is a valid file, and reads back as no bindings rather than the defaults.
  const std::string empty = json::to_pretty(MuteBindings{}).value();
  // An empty map stays on one line as {} instead of being opened and closed on separate lines.
  EXPECT_EQ(empty, "{\n  \"behaviors\": {}\n}");
  EXPECT_EQ(mute_bindings_from_file_text(empty), MuteBindings{});
}

// A failed read has no flag of its own here; a row expresses it by expecting the defaults.
struct FileCase {
  const char* what;
  std::string text;
  MuteBindings expected;
};

TEST(MuteBindingsJson, FileReaderKeepsAValidFileAndOtherwiseTheDefaults) {
  const MuteBindings defaults = default_mute_bindings();
  // The first five rows are read and the others fall back. Each accepted row binds one button
  // while the defaults bind five, so a pass also shows that file content is not merged with the
  // defaults. Falling back is all or nothing: one unknown button, Fader9Mute, also drops the valid
  // Fader1Mute entry beside it. Repeating a button inside the map is allowed, but repeating the
  // behaviors member itself is not.
  const FileCase cases[] = {
      {"array form", R"([{"Bleep": "PushToTalk"}])", bindings({{P::Bleep, B::PushToTalk}})},
      {"extra member skipped", R"({"extra": [1, {"a": 2}], "behaviors": {"EffectFx": "Toggle"}})",
       bindings({{P::EffectFx, B::Toggle}})},
      {"single-member object value", R"({"behaviors": {"Cough": {"PushToTalk": null}}})",
       bindings({{P::Cough, B::PushToTalk}})},
      {"repeated button keeps the later",
       R"({"behaviors": {"Cough": "Toggle", "Cough": "PushToTalk"}})",
       bindings({{P::Cough, B::PushToTalk}})},
      {"white space around", " \r\n\t{\"behaviors\": {\"Fader2Mute\": \"PushToMute\"}}\n  ",
       bindings({{P::Fader2Mute, B::PushToMute}})},
      {"empty file", "", defaults},
      {"behaviour in lower case", R"({"behaviors": {"Fader1Mute": "toggle"}})", defaults},
      {"unknown button discards the good ones",
       R"({"behaviors": {"Fader1Mute": "PushToTalk", "Fader9Mute": "Toggle"}})", defaults},
      {"second value after the record", R"({"behaviors": {}} {"behaviors": {}})", defaults},
      {"trailing text", R"({"behaviors": {}}x)", defaults},
      {"no behaviors member", R"({"other": 1})", defaults},
      {"behaviors twice", R"({"behaviors": {}, "behaviors": {"Cough": "Toggle"}})", defaults},
      {"empty array", "[]", defaults},
      {"array of two", R"([{}, {}])", defaults},
      {"null map", R"({"behaviors": null})", defaults},
      {"not a record", R"("Toggle")", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"behaviors\": {}}", defaults},
      {"invalid UTF-8", "{\"behaviors\": {}, \"x\": \"\xFF\"}", defaults},
      {"cut short", R"({"behaviors": {"Cough": "Toggle")", defaults},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mute_bindings_from_file_text(c.text), c.expected);
  }
}

struct PageCase {
  const char* json;
  std::string expected;  // "ok" or the message
};

TEST(MuteBindingsJson, PageReaderRefusesWithTheReadersText) {
  // The record may be an object or an array with one element per field. For [{}, {}] the first
  // element is already a valid empty map, so the complaint is about the length, 2 where 1 is
  // wanted.
  const PageCase cases[] = {
      {R"({"behaviors": {"Cough": "PushToTalk"}, "note": 1})", "ok"},
      {R"([{"Bleep": {"Toggle": null}}])", "ok"},
      {R"({"behaviors": {}})", "ok"},
      {R"({})", "missing field `behaviors`"},
      {R"([])", "invalid length 0, expected struct MuteBindings with 1 element"},
      {R"([{}, {}])", "invalid length 2, expected fewer elements in array"},
      {R"("Toggle")", "invalid type: string \"Toggle\", expected struct MuteBindings"},
      {R"({"behaviors": "Toggle"})", "invalid type: string \"Toggle\", expected a map"},
      {R"({"behaviors": null})", "invalid type: null, expected a map"},
      {R"({"behaviors": {"Cough": "toggle"}})",
       "unknown variant `toggle`, expected one of `Toggle`, `PushToTalk`, `PushToMute`"},
      {R"({"behaviors": {"Cough": {"Toggle": 1}}})",
       "invalid type: integer `1`, expected unit variant"},
      {R"({"behaviors": {"Cough": {}}})", "invalid value: map, expected map with a single key"},
      {R"({"behaviors": {"Cough": 0}})", "invalid type: integer `0`, expected string or map"},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(message_of(MuteBindings::from_json_value(value_of(c.json))), c.expected);
  }
  auto unknown =
      MuteBindings::from_json_value(value_of(R"({"behaviors": {"Fader9Mute": "Toggle"}})"));
  // Stops here if the read succeeded, because error() may be used only on a failed result.
  ASSERT_FALSE(unknown);
  // The full message lists the button names, so only its two ends are compared. rfind with
  // position 0 can match only at the start, so a result of 0 means "begins with" and anything else
  // is npos.
  EXPECT_EQ(unknown.error().message.rfind(
                "unknown variant `Fader9Mute`, expected one of `Fader1Mute`, `Fader2Mute`, ", 0),
            0u)
      << unknown.error().message;
  EXPECT_TRUE(unknown.error().message.ends_with("`SamplerBottomRight`, `SamplerClear`"));
}

}  // namespace
}  // namespace quorvel::hal
