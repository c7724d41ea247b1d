/*
 * Checks how the rack, its slots, its channel mixes and the quick controls are stored as JSON. One
 * rack built in code is the reference: the fixtures must read to it, and it must be written back
 * to the same bytes. The other tests read small texts for defaults and exact error messages, or
 * damage a copy of that rack to see what the writer does with values JSON cannot hold. Object
 * fields follow a fixed order, while mixes are sorted by name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quorvel/base/json.hpp"
#include "quorvel/studio/records/rack.hpp"
#include "tests/records_fixture.hpp"

namespace quorvel::studio {
namespace {

namespace json = base::json;
using testing::read_fixture;

// The value that rack.json and rack_array.json must read to, so a change here needs the same
// change in those fixtures and in rack_compact.json. Each call returns a fresh rack, which lets
// tests alter theirs freely.
StudioRack expected_rack() {
  StudioRack r;
  r.slots.push_back(RackSlot{"C:\\Program Files\\Common Files\\VST3\\Gate.vst3",
                             "0123456789ABCDEF0123456789ABCDEF", "Gate", "Acme Audio", false,
                             "AAECAwQ=", Quick{7, "Threshold", 0.25, "-40 dB"}});
  // The accented path is a u8 literal so that it is decoded as UTF-8 on Windows too, while the
  // name holds the same letter as raw UTF-8 bytes. The quotes in the name make the writer escape
  // them.
  r.slots.push_back(RackSlot{
      std::filesystem::path(u8"C:\\Users\\Ana\\AppData\\Local\\VESKO DUO\\Filters\\VST2\\Écho.dll"),
      "FEDCBA9876543210FEDCBA9876543210",
      "\xC3\x89"
      "cho \"Plate\"",
      "", true, "", std::nullopt});
  r.ai_focus = true;
  // 0.7 has no exact binary form, so the byte comparison also checks that a float is written in
  // its short form and not with the digits of its widened double.
  r.ai_focus_amount = 0.7f;
  r.settings_v = 3;
  r.mixes["Game"] =
      ChannelMix{"Speakers",
                 true,
                 0.0f,
                 {RackSlot{"C:\\VST3\\Reverb.vst3", "00000000000000000000000000000001", "Reverb",
                           "Room Co", false, "", Quick{1, "Wet Mix", 1.0, "100 %"}}}};
  r.mixes["Chat"] = ChannelMix{"Headphones (GoXLR)", false, -6.5f, {}};
  return r;
}

TEST(RecordsRack, FixtureRoundTripsByteForByte) {
  const std::string text = read_fixture("rack.json");
  // read_fixture returns an empty string when the file cannot be opened, so this tells a missing
  // fixture from a reading error.
  ASSERT_FALSE(text.empty());
  auto rack = StudioRack::from_json(text);
  ASSERT_TRUE(rack) << rack.error().text();
  EXPECT_EQ(*rack, expected_rack());
  EXPECT_EQ(rack->to_json().value(), text);
  EXPECT_EQ(rack->to_json_compact().value(), read_fixture("rack_compact.json"));
}

TEST(RecordsRack, ArrayFormReadsTheSameRack) {
  // Array forms at every level, keys in other orders, short arrays with defaults, an escaped
  // name, a number in exponent form and an undefined key inside a Quick.
  auto rack = StudioRack::from_json(read_fixture("rack_array.json"));
  ASSERT_TRUE(rack) << rack.error().text();
  EXPECT_EQ(*rack, expected_rack());
  EXPECT_EQ(rack->to_json().value(), read_fixture("rack.json"));
}

// Just slots is required in a rack. The focus amount defaults to 1.0, not to zero, and the writer
// puts out each field even when it holds its default.
TEST(RecordsRack, EmptyAndDefaultRacks) {
  auto r = StudioRack::from_json(R"({"slots":[]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, StudioRack{});
  EXPECT_FALSE(r->ai_focus);
  EXPECT_EQ(r->ai_focus_amount, 1.0f);
  EXPECT_EQ(r->to_json().value(),
            "{\n  \"slots\": [],\n  \"ai_focus\": false,\n  \"ai_focus_amount\": 1.0,\n"
            "  \"settings_v\": 0,\n  \"mixes\": {}\n}");
  // The outer array is the rack and the inner one its empty slot list; the four fields after it
  // take their defaults.
  EXPECT_EQ(StudioRack::from_json("[[]]").value(), StudioRack{});
  // An amount above 1 is kept as read, without clamping.
  EXPECT_EQ(StudioRack::from_json(R"({"slots":[],"ai_focus_amount":2.5})")->ai_focus_amount, 2.5f);
  auto mix = json::from_text<ChannelMix>(R"(["Out"])");
  ASSERT_TRUE(mix);
  EXPECT_EQ(*mix, (ChannelMix{"Out", false, 0.0f, {}}));
}

TEST(RecordsRack, Failures) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The columns count from 1 and point to where the reader stopped: in the third case column 43 is
  // the brace that closes the slot, and in {"slots":null} column 13 is the last letter of null. A
  // key with a default may be left out but not set to null, as bypass and mixes show. Integers out
  // of range are an invalid value, while 1.5 and even 3.0 are an invalid type. A byte order mark
  // is refused.
  for (const Case& c : {
           Case{"{}", "missing field `slots` at line 1 column 2"},
           Case{"[]",
                "invalid length 0, expected struct StudioRack with 5 elements at line 1 column 2"},
           Case{R"({"slots":[{"path":"p","cid":"c","name":"n"}]})",
                "missing field `vendor` at line 1 column 43"},
           Case{R"({"slots":[{"path":"p","cid":"c","name":"n","vendor":"v","bypass":null}]})",
                "invalid type: null, expected a boolean at line 1 column 69"},
           Case{R"({"slots":[],"mixes":null})",
                "invalid type: null, expected a map at line 1 column 24"},
           Case{R"({"slots":null})", "invalid type: null, expected a sequence at line 1 column 13"},
           Case{R"({"slots":[],"slots":[]})", "duplicate field `slots` at line 1 column 20"},
           Case{R"({"slots":[["p","c","n","v",false,"",[4294967296,"t",0,""]]]})",
                "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
           Case{R"({"slots":[["p","c","n","v",false,"",[-1,"t",0,""]]]})",
                "invalid value: integer `-1`, expected u32 at line 1 column 39"},
           Case{R"({"slots":[["p","c","n","v",false,"",[1.5,"t",0,""]]]})",
                "invalid type: floating point `1.5`, expected u32 at line 1 column 40"},
           Case{R"({"slots":[],"mixes":{"Game":{"to_mic":true}}})",
                "missing field `output` at line 1 column 43"},
           Case{R"({"slots":[],"settings_v":3.0})",
                "invalid type: floating point `3.0`, expected u32 at line 1 column 28"},
           Case{"\xEF\xBB\xBF{\"slots\":[]}", "expected value at line 1 column 1"},
           Case{"{\"slots\":[]}\n x", "trailing characters at line 2 column 2"},
       }) {
    auto r = StudioRack::from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  // White space after the closing brace is allowed, unlike the stray x above.
  EXPECT_TRUE(StudioRack::from_json("{\"slots\":[]}\n\n  \n"));
}

// A repeated name in this map replaces the earlier entry, whereas a repeated field of a record is
// an error.
TEST(RecordsRack, MixesAreWrittenInByteOrderAndKeepTheLaterEntry) {
  auto r = StudioRack::from_json(
      R"({"slots":[],"mixes":{"Game":{"output":"a"},"Chat":{"output":"b"},"Chat":{"output":"c"}}})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->mixes.size(), 2u);
  EXPECT_EQ(r->mixes.at("Chat").output, "c");
  auto compact = ChannelMix::map_to_json_compact(r->mixes).value();
  EXPECT_EQ(compact, R"({"Chat":{"output":"c","to_mic":false,"gain_db":0.0,"slots":[]},)"
                     R"("Game":{"output":"a","to_mic":false,"gain_db":0.0,"slots":[]}})");
  EXPECT_EQ(ChannelMix::map_from_json(compact).value(), r->mixes);
}

TEST(RecordsRack, QuickReaders) {
  // Null is a successful read of no quick control, so the result wraps an optional; that is why
  // the checks below dereference twice.
  EXPECT_EQ(Quick::from_json("null").value(), std::nullopt);
  auto q = Quick::from_json(R"({"id":3,"title":"Mix","value":1,"text":"100%","x":1})");
  ASSERT_TRUE(q);
  EXPECT_EQ(**q, (Quick{3, "Mix", 1.0, "100%"}));
  EXPECT_EQ((*q)->to_json(), R"({"id":3,"title":"Mix","value":1.0,"text":"100%"})");
  // The two readers differ only where text and value differ.
  auto t = Quick::from_json(R"([3,"Mix",1,"100%",5])");
  ASSERT_FALSE(t);
  // Column 19 is the fifth element: the text reader has its four fields by then and expects the
  // closing bracket. The value reader already knows the array's length and reports that instead.
  EXPECT_EQ(t.error().text(), "trailing characters at line 1 column 19");
  auto v = Quick::from_json_value(json::parse(R"([3,"Mix",1,"100%",5])").value());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(Quick::from_json_value(json::Value()).value(), std::nullopt);
  auto dup = Quick::from_json(R"({"id":3,"id":4,"title":"","value":0,"text":""})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `id`");
}

// JSON has no NaN or infinity, so the writer replaces each with the default of its field: 0.0 for
// the quick value and the gain, but 1.0 for the focus amount.
TEST(RecordsRack, NonFiniteValuesAreStoredAsDefaultsSoTheRackStaysReadable) {
  StudioRack r = expected_rack();
  r.slots[0].quick->value = std::numeric_limits<double>::quiet_NaN();
  r.ai_focus_amount = std::numeric_limits<float>::infinity();
  r.mixes["Chat"].gain_db = -std::numeric_limits<float>::infinity();
  auto text = r.to_json();
  ASSERT_TRUE(text);
  auto back = StudioRack::from_json(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->slots[0].quick->value, 0.0);
  EXPECT_EQ(back->ai_focus_amount, 1.0f);
  EXPECT_EQ(back->mixes.at("Chat").gain_db, 0.0f);
}

// Unlike the stored rack, a quick control written on its own keeps the fact that the value is not
// a number by writing null in place of 0.0.
TEST(RecordsRack, AQuickAnswerShowsANonFiniteValueAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ((Quick{3, "Drive", nan, "?"}).to_json(),
            R"({"id":3,"title":"Drive","value":null,"text":"?"})");
  EXPECT_EQ((Quick{3, "Drive", -std::numeric_limits<double>::infinity(), ""}).to_json(),
            R"({"id":3,"title":"Drive","value":null,"text":""})");
}

TEST(RecordsRack, PathThatIsNotUnicodeFailsTheWholeWrite) {
  StudioRack r = expected_rack();
#ifdef _WIN32
  // A low surrogate without its high partner, which has no UTF-8 form.
  r.mixes["Game"].slots[0].path = std::filesystem::path(std::wstring(L"C:\\\xDC00.vst3"));
#else
  // 0xC0 0xAF is an overlong form of the slash, which UTF-8 forbids; Linux itself accepts such
  // bytes in a file name.
  r.mixes["Game"].slots[0].path = std::filesystem::path(std::string("/plug/\xC0\xAF.so"));
#endif
  auto text = r.to_json();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "path contains invalid UTF-8 characters");
  // The failure follows the bad path: the list that holds it fails as well, while the rack's own
  // slots, accented path included, can still be written.
  EXPECT_FALSE(RackSlot::list_to_json_compact(r.mixes["Game"].slots));
  EXPECT_TRUE(RackSlot::list_to_json(r.slots));
}

}  // namespace
}  // namespace quorvel::studio
