// The session's command channel and the arithmetic of its status: requests with deadlines on a
// fake clock, the meter tick, and the slot and channel-mix rows.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "quorvel/base/testing/fake_clock.hpp"
#include "quorvel/studio/session/graph.hpp"
#include "quorvel/studio/session/graph_build.hpp"
#include "quorvel/studio/session/params.hpp"
#include "quorvel/studio/session/session.hpp"
#include "quorvel/studio/session/status_lists.hpp"

namespace quorvel::studio {
namespace {

using namespace std::chrono_literals;

// Sessions are built here over a bare channel with no session thread behind them, so the channel
// tests hold the receiving end themselves and decide whether a command is answered, left waiting
// or lost. The tick tests feed apply_meter_tick hand-made readings and carry one status, report
// and set of marks from call to call, because run maxima, the CPU mark and falling meters depend
// on the ticks before. The row tests turn racks, runs and idle plug-ins into status rows, and
// refresh twice where reading a peak also clears it. The remaining tests check naming and choice
// rules on small tables.
std::pair<std::shared_ptr<Session>, base::Receiver<SessionCommand>> make_session() {
  auto [tx, rx] = base::channel<SessionCommand>();
  return {std::make_shared<Session>(std::make_shared<Session::Shared>(), std::move(tx)),
          std::move(rx)};
}

TEST(SessionChannel, AnEndedThreadDropsCommandsAndRequestsFailAtOnce) {
  auto [session, rx] = make_session();
  { auto gone = std::move(rx); }
  base::FakeClock clock;
  // The receiver was moved into a block that has already ended, so the channel has no reading end
  // left and send reports false instead of queueing the command.
  EXPECT_FALSE(session->send(SessionCommand{SessionCommand::Stop{}}));
  // No time passes on the fake clock: the wait ends because the dropped command took its reply.
  auto rack = session->rack_snapshot(clock);
  ASSERT_FALSE(rack);
  EXPECT_EQ(rack.error(), "the audio engine did not answer");
  EXPECT_EQ(session->replace_rack(StudioRack{}, clock).error(), "the audio engine did not answer");
}

TEST(SessionChannel, AStalledRackRequestFailsAtTwentySecondsAndItsLateReplyIsDropped) {
  auto [session, rx] = make_session();
  base::FakeClock clock;
  std::expected<StudioRack, std::string> got;
  // The asker needs its own thread because rack_snapshot blocks. It holds its own copy of the
  // session pointer, and got is read only after the join, so the two threads do not touch it at
  // once.
  std::thread asker([&, s = session] { got = s->rack_snapshot(clock); });
  auto command = rx.recv();
  ASSERT_TRUE(command);
  // This pointer reaches into command, which therefore has to stay alive until the late reply at
  // the end. Holding the command unanswered also keeps the reply open, so that the deadline alone
  // can end the wait.
  auto* get = std::get_if<SessionCommand::GetRack>(&command->value);
  ASSERT_NE(get, nullptr);
  // The clock may move only once the asker sleeps on it. An earlier advance could pass before the
  // wait began, and the 20 s would then be counted from a later start. The two steps add up as
  // 19,999 ms + 1 ms = 20,000 ms.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(19'999ms);
  EXPECT_EQ(clock.sleepers(), 1u) << "still waiting before 20 s";
  clock.advance(1ms);
  asker.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the audio engine did not answer");
  EXPECT_FALSE(get->reply.send(StudioRack{})) << "the late reply is refused";
}

TEST(SessionChannel, ReplaceRackPassesTheSessionsOwnAnswer) {
  auto [session, rx] = make_session();
  // One round answers with success and one with an error text, so both kinds of outcome are seen
  // to come back unchanged from the serving thread to the caller.
  for (const SessionOutcome& answer :
       {SessionOutcome{}, SessionOutcome{std::unexpected("rack rejected: slot 2 is damaged")}}) {
    std::thread server([&, r = &rx] {
      auto command = r->recv();
      ASSERT_TRUE(command);
      auto* replace = std::get_if<SessionCommand::ReplaceRack>(&command->value);
      ASSERT_NE(replace, nullptr);
      // The 7 is a marker set by the caller below; finding it here shows that the rack itself
      // travelled inside the command.
      EXPECT_EQ(replace->rack.settings_v, 7u);
      replace->reply.send(answer);
    });
    StudioRack rack;
    rack.settings_v = 7;
    EXPECT_EQ(session->replace_rack(rack), answer);
    server.join();
  }
}

// ---- the meter tick ---------------------------------------------------------------------------

// One meter tick: its time and readings, and the status and report after it.
struct TickRow {
  const char* what;
  std::chrono::milliseconds at;
  // Linear peaks, one per channel, where 1.0 is full scale. The number of channels may change from
  // row to row, and the status lists must follow it.
  std::vector<float> in, out;
  // Total CPU time consumed so far, not the share of this tick. The test's marks start at 10 s, so
  // 10,010 ms means 10 ms of work since the start.
  std::chrono::nanoseconds cpu;
  std::vector<float> in_db;
  double cpu_percent;
  // The loudest input and output since the run began, in dB, so these never fall from one row to
  // the next even when the tick itself is quiet.
  float max_in, max_out;
  double active;
};

// Up to the first CPU figure, at one second.
std::vector<TickRow> first_second_ticks() {
  // A peak of 0.5 is 20·log10(0.5) = -6.0206 dB, and zero shows as -120. The two loud ticks add
  // 0.05 s of active input each, while 0.003 (about -50.5 dB) adds none. The CPU figure stays 0
  // until a full second has passed: 10,500 - 10,000 = 500 ms of work over 1,000 ms gives 50 %.
  return {
      {"silence is the floor",
       50ms,
       {0.0f, 0.0f},
       {0.0f},
       10'010ms,
       {-120, -120},
       0.0,
       -120,
       -120,
       0.0},
      {"half scale",
       100ms,
       {0.5f, 0.001f},
       {0.25f, 0.5f},
       10'050ms,
       {-6.0206f, -60.0f},
       0.0,
       -6.0206f,
       -6.0206f,
       0.05},
      {"quiet input adds no active time",
       950ms,
       {0.003f},
       {},
       10'300ms,
       {-50.4576f},
       0.0,
       -6.0206f,
       -6.0206f,
       0.05},
      {"one second: first CPU figure",
       1000ms,
       {1.0f},
       {0.1f},
       10'500ms,
       {0.0f},
       50.0,
       0.0f,
       -6.0206f,
       0.10},
  };
}

// After it: the figure holds between updates and is taken again over the time since its mark.
std::vector<TickRow> later_ticks() {
  // At 1,500 ms only half a second has passed since the mark at 1,000 ms, so the figure is kept.
  // At 2,100 ms the time is due, but a CPU time of 0 lies below the marked 10,500 ms, so both
  // figure and mark stay. At 2,500 ms the growth is 11,250 - 10,500 = 750 ms over 1,500 ms.
  return {
      {"between figures the value stays",
       1500ms,
       {0.0f},
       {0.0f},
       10'900ms,
       {-120},
       50.0,
       0.0f,
       -6.0206f,
       0.10},
      {"a CPU time below the mark skips the update",
       2100ms,
       {0.0f},
       {0.0f},
       0ms,
       {-120},
       50.0,
       0.0f,
       -6.0206f,
       0.10},
      {"next figure over the 1.5 s since the mark",
       2500ms,
       {0.0f},
       {0.0f},
       11'250ms,
       {-120},
       50.0,
       0.0f,
       -6.0206f,
       0.10},
  };
}

TEST(SessionTick, MetersCpuAndRunMaxima) {
  SessionStatus st;
  SessionReport report;
  const base::Instant t0{};
  RunMarks marks{t0, t0, 10s};
  std::vector<TickRow> rows = first_second_ticks();
  // Both tables run in one sequence over the same status and marks: the later rows rely on the CPU
  // mark and the maxima that the first second leaves behind.
  for (const TickRow& row : later_ticks()) rows.push_back(row);
  for (const TickRow& r : rows) {
    SCOPED_TRACE(r.what);
    MeterReadings m;
    m.in_peaks = r.in;
    m.out_peaks = r.out;
    m.cpu_time = r.cpu;
    m.now = t0 + r.at;
    // These two constants give the expected ring_ms below: 528 frames / 48,000 per second = 0.011
    // s, or 11 ms.
    m.path_frames = 528;
    m.rate = 48000;
    m.glitches = 3;
    apply_meter_tick(st, report, marks, m);
    // The sizes must agree before the loop indexes both lists, hence an ASSERT where the other
    // checks go on after a failure.
    ASSERT_EQ(st.in_peak_db.size(), r.in_db.size());
    for (std::size_t i = 0; i < r.in_db.size(); ++i)
      EXPECT_NEAR(st.in_peak_db[i], r.in_db[i], 1e-3);
    EXPECT_EQ(st.out_peak_db.size(), r.out.size());
    EXPECT_NEAR(st.cpu_percent, r.cpu_percent, 1e-9);
    EXPECT_NEAR(report.max_input_dbfs, r.max_in, 1e-3);
    EXPECT_NEAR(report.max_output_dbfs, r.max_out, 1e-3);
    EXPECT_NEAR(report.active_input_seconds, r.active, 1e-9);
    EXPECT_NEAR(st.seconds, std::chrono::duration<double>(r.at).count(), 1e-9);
    EXPECT_DOUBLE_EQ(st.ring_ms, 11.0);
    EXPECT_EQ(st.glitches, 3u);
    EXPECT_TRUE(st.channel_db.empty());
  }
  // The last figure is 50 % again, the same as before it, so the moved mark is what shows that a
  // new figure was really taken at 2,500 ms.
  EXPECT_EQ(marks.cpu_wall_mark, t0 + 2500ms);
  EXPECT_NEAR(st.cpu_percent, 750.0 / 1500.0 * 100.0, 1e-9);
}

TEST(SessionTick, ChannelMetersRiseAtOnceAndFallThreeDecibelsPerTick) {
  SessionStatus st;
  SessionReport report;
  RunMarks marks;
  MeterReadings m;
  m.has_asio = true;
  m.asio_names = {"Mic", "LineIn"};
  const float minus10 = std::pow(10.0f, -0.5f);
  // Levels lie in pairs in the order of the names: Mic takes entries 0 and 1, LineIn would take 2
  // and 3. The louder of a pair counts, so Mic reads 20·log10(10^-0.5) = -10 dB although its first
  // entry is silent.
  m.asio_levels = {0.0f, minus10};  // LineIn's levels are missing: they count as 0
  apply_meter_tick(st, report, marks, m);
  EXPECT_NEAR(st.channel_db.at("Mic"), -10.0f, 1e-4);
  EXPECT_EQ(st.channel_db.at("LineIn"), -120.0f);
  m.asio_levels = {0.0f, 0.0f};
  std::vector<float> seen;
  // Falling from -10 to -120 at 3 dB a tick takes 37 ticks (110 / 3, rounded up). Forty ticks
  // therefore also show that the meter stops at the floor.
  for (int i = 0; i < 40; ++i) {
    apply_meter_tick(st, report, marks, m);
    seen.push_back(st.channel_db.at("Mic"));
  }
  EXPECT_NEAR(seen[0], -13.0f, 1e-4);
  EXPECT_NEAR(seen[1], -16.0f, 1e-4);
  EXPECT_NEAR(seen[2], -19.0f, 1e-4);
  EXPECT_EQ(seen.back(), -120.0f);
  m.has_asio = false;
  apply_meter_tick(st, report, marks, m);
  EXPECT_TRUE(st.channel_db.empty()) << "a run without ASIO channels has no channel meters";
}

// ---- rows -------------------------------------------------------------------------------------

RackSlot slot(std::string name, std::optional<Quick> quick = std::nullopt, bool bypass = false) {
  RackSlot s;
  s.path = "C:\\VST3\\" + name + ".vst3";
  s.cid = "00112233445566778899AABBCCDDEEFF";
  // The name is moved away only after the path was built from it; the other order would build the
  // path from a moved-from string.
  s.name = std::move(name);
  s.vendor = "Acme";
  s.bypass = bypass;
  s.quick = std::move(quick);
  return s;
}

StudioRack rack_with_mixes() {
  StudioRack rack;
  rack.mixes["Mic"].slots = {slot("Comp")};
  // The mixed case of this title is deliberate input for the dry/wet rule, with "Threshold" beside
  // it as the title that must not match.
  rack.mixes["Game"].slots = {slot("Verb", Quick{3, "Dry/Wet MIX", 0.4, "40%"}),
                              slot("Gate", Quick{4, "Threshold", 0.1, "-40 dB"})};
  rack.mixes["Game"].output = "Speakers";
  rack.mixes["Game"].gain_db = -3.5f;
  rack.mixes["Chat"].to_mic = true;
  rack.mixes["Chat"].slots = {slot("Eq")};
  return rack;
}

TEST(SessionRows, ChannelMixesWithoutAGraph) {
  const auto rows = mix_statuses(rack_with_mixes(), nullptr);
  ASSERT_EQ(rows.size(), 3u);
  // The rows come out sorted by channel name, while the rack was filled in the order Mic, Game,
  // Chat. The indexes used below depend on this.
  EXPECT_EQ(rows[0].ch, "Chat");
  EXPECT_EQ(rows[1].ch, "Game");
  EXPECT_EQ(rows[2].ch, "Mic");
  for (const MixStatus& m : rows) {
    EXPECT_FALSE(m.active);
    EXPECT_FALSE(m.in_place);
    EXPECT_FALSE(m.note);
    EXPECT_EQ(m.peak_db, -120.0f);
    for (const SlotStatus& s : m.slots) {
      EXPECT_FALSE(s.loaded);
      EXPECT_FALSE(s.load_error);
    }
  }
  EXPECT_TRUE(rows[0].to_mic);
  EXPECT_EQ(rows[1].output, "Speakers");
  EXPECT_EQ(rows[1].gain_db, -3.5f);
  EXPECT_TRUE(rows[1].slots[0].adds) << "the dry/wet rule ignores case";
  EXPECT_FALSE(rows[1].slots[1].adds);
  EXPECT_EQ(rows[1].slots[0].file, "C:\\VST3\\Verb.vst3");
}

TEST(SessionRows, ChannelMixesOfARunningGraphReadTheirPeakOnce) {
  const StudioRack rack = rack_with_mixes();
  // The runs are listed Game first, but the rows come Chat first, so a run has to be matched to
  // its row by name and not by position.
  std::vector<MixRun> runs(2);
  // "Game" is open on source 1 with its first slot loaded and its second failed.
  runs[0].name = "Game";
  runs[0].source = 1;
  runs[0].in_place = true;
  runs[0].note = "plays on its own channel";
  runs[0].slots = {SlotLink{true, 0}, SlotLink{false, 0}};
  // There is an entry here for each slot, loaded or not, whereas editors and last_edits below hold
  // one entry for the single loaded slot.
  runs[0].load_errors = {std::nullopt, "plug-in not installed"};
  runs[0].editors = {nullptr};
  runs[0].last_edits = {std::string("Mix: 50%")};
  // "Chat" has a run that was not opened: its loaded slot still shows as not loaded.
  runs[1].name = "Chat";
  runs[1].note = "this channel is VESKO DUO's own output";
  runs[1].slots = {SlotLink{true, 0}};
  runs[1].load_errors = {std::nullopt};
  engine::DuplexShared shared(0.0f, false);
  // Game's source is 1, so its row must show this cell: 0.5 is -6.02 dB. The louder 0.9 in cell 0
  // belongs to no opened run and would stand out if it were read.
  shared.source_peaks[1].store(0.5f);
  shared.source_peaks[0].store(0.9f);

  auto rows = mix_statuses(rack, runs, &shared);
  const MixStatus& chat = rows[0];
  const MixStatus& game = rows[1];
  const MixStatus& mic = rows[2];
  EXPECT_FALSE(chat.active);
  EXPECT_EQ(chat.note, "this channel is VESKO DUO's own output");
  EXPECT_EQ(chat.peak_db, -120.0f);
  EXPECT_FALSE(chat.slots[0].loaded);
  EXPECT_TRUE(game.active);
  EXPECT_TRUE(game.in_place);
  EXPECT_NEAR(game.peak_db, -6.0206f, 1e-3);
  EXPECT_TRUE(game.slots[0].loaded);
  EXPECT_EQ(game.slots[0].last_edit, "Mix: 50%");
  EXPECT_FALSE(game.slots[0].editor_open);
  EXPECT_FALSE(game.slots[1].loaded);
  EXPECT_EQ(game.slots[1].load_error, "plug-in not installed");
  EXPECT_FALSE(mic.active) << "no run for the channel";
  EXPECT_EQ(shared.source_peaks[0].load(), 0.9f) << "only the open channel's cell is read";

  // Reading a peak takes it out of its cell, so with nothing stored in between the same call now
  // finds silence.
  rows = mix_statuses(rack, runs, &shared);
  EXPECT_EQ(rows[1].peak_db, -120.0f) << "the second refresh sees only what came since the first";
}

TEST(SessionRows, IdleRowsShowTheOpenEditorsAndTheirListenPeaks) {
  const std::vector<RackSlot> slots = {slot("A", std::nullopt, true), slot("B"), slot("C")};
  std::vector<IdlePlugin> idle(2);
  // The first idle plug-in belongs to the last slot and the second to the first, so rows must be
  // found through slot_index rather than list order.
  idle[0].slot_index = 2;
  idle[0].has_input = true;
  idle[0].last_edit = "Gain: -3 dB";
  (*idle[0].peaks)[0].store(0.5f);
  (*idle[0].peaks)[1].store(0.0f);
  idle[1].slot_index = 0;  // no capture: no listen values

  auto rows = idle_slot_statuses(slots, idle);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].editor_open);
  EXPECT_TRUE(rows[0].bypass);
  EXPECT_FALSE(rows[0].listen_in_db);
  EXPECT_FALSE(rows[1].editor_open);
  EXPECT_FALSE(rows[1].last_edit);
  EXPECT_TRUE(rows[2].editor_open);
  EXPECT_EQ(rows[2].last_edit, "Gain: -3 dB");
  EXPECT_NEAR(*rows[2].listen_in_db, -6.0206f, 1e-3);
  // A silent output with capture present gives the floor value, which is different from the empty
  // value of a row that has no capture.
  EXPECT_EQ(*rows[2].listen_out_db, -120.0f);
  for (const SlotStatus& r : rows) {
    EXPECT_FALSE(r.loaded);
    EXPECT_FALSE(r.adds);
    EXPECT_EQ(r.latency_samples, 0u);
  }
  rows = idle_slot_statuses(slots, idle);
  EXPECT_EQ(*rows[2].listen_in_db, -120.0f) << "each read resets the peaks";
}

// ---- console pairs and main controls ---------------------------------------------------------

TEST(SessionRules, ConsoleEndpointPairs) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  struct Row {
    const char* name;
    bool capture;
    Pair pair;
  } rows[] = {
      {"Chat Mic (TC-HELICON GoXLR)", true, std::pair{"Chat Mic Mix L", "Chat Mic Mix R"}},
      {"Stream Mix 1 (TC-HELICON GoXLR)", true, std::pair{"Stream Mix L", "Stream Mix R"}},
      {"Stream Mix 2 (TC-HELICON GoXLR)", true, std::nullopt},
      {"Sample (TC-HELICON GoXLR)", false, std::pair{"Sample Source Mix L", "Sample Source Mix R"}},
      {"Sample (TC-HELICON GoXLR)", true, std::pair{"Sample Source Mix L", "Sample Source Mix R"}},
      {"Music (TC-HELICON GoXLR)", false, std::pair{"Music L", "Music R"}},
      {"chat mic (tc-helicon goxlr)", true, std::nullopt},
      {"Chat Mic (TC-HELICON GoXLR)", false, std::nullopt},
      {"Music (TC-HELICON GoXLR)", true, std::nullopt},
      {" (TC-HELICON GoXLR)", false, std::nullopt},
      {"Chat", false, std::nullopt},
  };
  // The direction matters as well as the name: "Chat Mic" has a pair only as capture, "Music" only
  // as render, "Sample" in both. Names match with exact case, so the lower-case spelling gives no
  // pair.
  for (const Row& r : rows) EXPECT_EQ(goxlr_asio_pair(r.name, r.capture), r.pair) << r.name;
}

TEST(SessionRules, TheKeywordOrderPicksTheMainControl) {
  const auto pick = [](std::vector<std::string> titles) {
    std::vector<Quick> list;
    for (std::uint32_t i = 0; i < titles.size(); ++i) list.push_back(Quick{i, titles[i], 0.0, ""});
    auto q = choose_main_control(list);
    return q ? q->title : std::string("none");
  };
  EXPECT_EQ(pick({"Output Gain", "Attack", "Threshold"}), "Threshold");
  EXPECT_EQ(pick({"Drive", "Wet Level"}), "Wet Level");
  // "Mix" wins over "Amount" in either list order, so the rank of the keyword decides and not the
  // position of the parameter.
  EXPECT_EQ(pick({"Amount", "Mix"}), "Mix");
  EXPECT_EQ(pick({"Mix", "Amount"}), "Mix");
  EXPECT_EQ(pick({"Tone", "DRY/WET"}), "DRY/WET");
  EXPECT_EQ(pick({"Tone", "Attack"}), "Tone") << "no keyword: the first parameter";
  EXPECT_EQ(pick({}), "none");
  // Letters outside ASCII must not disturb the search. Without a match the first title would be
  // returned, so getting the second shows that a keyword was found in it.
  EXPECT_EQ(pick({"ÉCHO", "Größe Level"}), "Größe Level");
}

TEST(SessionRules, TheHostsDryWetControl) {
  const Quick mix{4, "Mix", 0.1, "10 %"};
  // The parameter's number and title are kept, while value and text are made anew from the level,
  // clamped to 0..1: 1.7 becomes 1.0 with "100 %", and -0.2 becomes "0 %".
  EXPECT_EQ(dry_wet_quick(mix, 0.5), (Quick{4, "Mix", 0.5, "50 %"}));
  EXPECT_EQ(dry_wet_quick(mix, 1.7), (Quick{4, "Mix", 1.0, "100 %"}));
  EXPECT_EQ(dry_wet_quick(mix, -0.2).text, "0 %");
  EXPECT_EQ(dry_wet_level(0.0), 0.0f);
  // The expected levels follow v / (1 - v) up to the middle and 2v above it. Both give 1 at 0.5,
  // so there is no jump there; 0.75 gives 1.5, and 1.7 is first clamped to 1, which gives 2.
  EXPECT_EQ(dry_wet_level(0.25), 0.25f / 0.75f);
  EXPECT_EQ(dry_wet_level(0.5), 1.0f);
  EXPECT_EQ(dry_wet_level(0.75), 1.5f);
  EXPECT_EQ(dry_wet_level(1.7), 2.0f);
  RackSlot slot;
  slot.quick = Quick{1, "Dry/Wet", 0.5, ""};
  EXPECT_TRUE(is_dry_wet_param(slot));
  slot.quick->title = "Threshold";
  EXPECT_FALSE(is_dry_wet_param(slot));
  slot.quick.reset();
  EXPECT_FALSE(is_dry_wet_param(slot));
}

}  // namespace
}  // namespace quorvel::studio
