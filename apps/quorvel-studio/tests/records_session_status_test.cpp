/*
 * Checks the exact JSON text of a session's status and the helpers that fill it. The first two
 * tests build SessionStatus values and compare what to_json() writes, so key order and number
 * format are part of what they pin. The level test drives update_channel_db on one map that
 * carries each reading into the next call. The last two derive values from RackSlot: the file text
 * shown for its path, and whether its quick control marks it as adding.
 */
#include <gtest/gtest.h>

#include <limits>

#include "quorvel/base/json_writer.hpp"
#include "quorvel/studio/records/session_status.hpp"
#include "quorvel/studio/session/status_lists.hpp"

namespace quorvel::studio {
namespace {

TEST(RecordsSessionStatus, InitialSnapshotKeyOrder) {
  // The whole text is compared, so a field added, renamed or moved fails here. Unset optionals
  // appear as null, empty lists as [], and zero decibels as 0.0 rather than 0.
  EXPECT_EQ(SessionStatus{}.to_json(),
            R"({"running":false,"asio":false,"input":"","output":"","gain_db":0.0,)"
            R"("input_gain_db":0.0,"muted":false,"ai_focus":false,"ai_focus_amount":0.0,)"
            R"("ai_focus_note":null,"monitor":null,"monitor_db":0.0,"monitor_active":false,)"
            R"("monitor_note":null,"slots":[],"in_peak_db":[],"out_peak_db":[],"cpu_percent":0.0,)"
            R"("ring_ms":0.0,"plugin_latency_ms":0.0,"glitches":0,"seconds":0.0,"error":null,)"
            R"("mixes":[],"channel_db":{}})");
}

TEST(RecordsSessionStatus, SlotsMixesAndNonFiniteValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  SessionStatus s;
  s.running = true;
  // JSON has no form for NaN or infinity; each such value set in this test must come out as null.
  s.in_peak_db = {-6.0f, nan};
  SlotStatus slot;
  slot.name = "Gate";
  slot.file = "C:\\x\xEF\xBF\xBD.vst3";
  slot.loaded = true;
  slot.avg_us = std::numeric_limits<double>::infinity();
  slot.listen_in_db = nan;
  slot.quick = Quick{1, "Mix", nan, "50%"};  // a Quick inside the status: null too
  s.slots.push_back(slot);
  MixStatus mix;
  mix.ch = "Chat";
  mix.output = "Out";
  mix.slots.push_back(SlotStatus{});
  s.mixes.push_back(mix);
  s.channel_db = {{"Game", -3.0f}, {"Chat", nan}};
  const std::string out = s.to_json();
  EXPECT_NE(out.find(R"("in_peak_db":[-6.0,null])"), std::string::npos) << out;
  // The literal leaves its raw form for the three bytes of U+FFFD, because \x escapes are not read
  // inside a raw string.
  EXPECT_NE(out.find(R"("slots":[{"name":"Gate","vendor":"","file":"C:\\x)"
                     "\xEF\xBF\xBD"
                     R"(.vst3","loaded":true,"load_error":null,"latency_samples":0,)"
                     R"("bypass":false,"avg_us":null,"max_us":0.0,"errors":0,"editor_open":false,)"
                     R"("last_edit":null,"listen_in_db":null,"listen_out_db":null,)"
                     R"("quick":{"id":1,"title":"Mix","value":null,"text":"50%"},"adds":false}])"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("mixes":[{"ch":"Chat","output":"Out","to_mic":false,"active":false,)"
                     R"("note":null,"peak_db":-120.0,"in_place":false,"gain_db":0.0,"slots":[{)"),
            std::string::npos)
      << out;
  // Game was given first, yet Chat is expected first: entries come out sorted by name.
  EXPECT_NE(out.find(R"("channel_db":{"Chat":null,"Game":-3.0}})"), std::string::npos) << out;
}

TEST(RecordsSessionStatus, LevelsFallByThreeDecibelsPerRefresh) {
  EXPECT_EQ(peak_to_db(1.0f), 0.0f);
  EXPECT_EQ(peak_to_db(1e-6f), -120.0f);
  EXPECT_EQ(peak_to_db(0.0f), -120.0f);
  EXPECT_NEAR(peak_to_db(0.5f), -6.0206f, 1e-3);
  std::map<std::string, float> db;
  // A first update with silence must still create the entry, or at() below would throw.
  update_channel_db(db, "Game", 0.0f, 0.0f);
  EXPECT_EQ(db.at("Game"), -120.0f);
  // The louder side counts, left being only -20 dB, and a rise from -120 shows at once.
  update_channel_db(db, "Game", 0.1f, 0.31622776f);  // right is -10 dB
  EXPECT_NEAR(db.at("Game"), -10.0f, 1e-3);
  for (float expected : {-13.0f, -16.0f, -19.0f}) {
    update_channel_db(db, "Game", 0.0f, 0.0f);
    EXPECT_NEAR(db.at("Game"), expected, 1e-3);
  }
  // From -19 dB the floor is 101 dB away, 34 steps of 3 dB, so 50 calls also show that the fall
  // stops there.
  for (int i = 0; i < 50; ++i) update_channel_db(db, "Game", 0.0f, 0.0f);
  EXPECT_EQ(db.at("Game"), -120.0f);
}

TEST(RecordsSessionStatus, FileIsDisplayTextEvenForPathsThatAreNotUnicode) {
  struct Case {
    std::filesystem::path::string_type native;
    std::string file;
  };
#ifdef _WIN32
  // The lone surrogate D800 becomes U+FFFD, while the pair D83D DE00 joins into one four-byte
  // character.
  const Case cases[] = {
      {L"C:\\x\xD800.vst3", "C:\\x\xEF\xBF\xBD.vst3"},
      {L"C:\\\xD83D\xDE00\xE9.vst3", "C:\\\xF0\x9F\x98\x80\xC3\xA9.vst3"},
  };
#else
  // FF can't start a sequence and C3 lacks its second byte, hence two replacement characters.
  const Case cases[] = {
      {"/x/\xFF\xC3.so", "/x/\xEF\xBF\xBD\xEF\xBF\xBD.so"},
      // A sequence cut short is one ill-formed part: one U+FFFD, as every other text shows it.
      {"/x/\xE2\x82.so", "/x/\xEF\xBF\xBD.so"},
      {"/x/\xC3\xA9.so", "/x/\xC3\xA9.so"},
  };
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    RackSlot slot;
    slot.path = std::filesystem::path(c.native);
    const std::vector<SlotStatus> rows = idle_slot_statuses(std::span(&slot, 1), {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].file, c.file);
    // Written as a JSON string, the replacement character as its UTF-8 bytes.
    EXPECT_NE(
        SessionStatus{.slots = rows}.to_json().find(base::json::write(base::json::Value(c.file))),
        std::string::npos);
  }
}

TEST(RecordsSessionStatus, ChannelSlotsThatOnlyAdd) {
  RackSlot s;
  EXPECT_FALSE(slot_adds(s));
  // Only the title changes from here on, so it alone decides these results, in upper or lower
  // case.
  s.quick = Quick{1, "Dry/WET", 0.5, ""};
  EXPECT_TRUE(slot_adds(s));
  s.quick->title = "Reverb MIX";
  EXPECT_TRUE(slot_adds(s));
  s.quick->title = "Threshold";
  EXPECT_FALSE(slot_adds(s));
}

}  // namespace
}  // namespace quorvel::studio
