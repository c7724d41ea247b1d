// Rack editing and the live voice parameters on the session thread, stopped and running, with the
// graph double: what reaches rack.json, which commands rebuild the graph, the live cells of the
// voice path, the status rows and the replies. Linux only: it drives the simulated device set.
#ifndef _WIN32
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "quorvel/base/base64.hpp"
#include "quorvel/engine/sim_devices.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/session/graph.hpp"
#include "quorvel/studio/session/session.hpp"
#include "session_rig.hpp"
#include "test_plugins.hpp"

namespace quorvel::studio {
namespace {

using testing::chat_mic;
using testing::chat_out;

using namespace std::chrono_literals;
using Cmd = SessionCommand;
namespace fs = std::filesystem;

// The tests send commands to a running session thread and then look at two traces: the rack file
// on disk and the log of the graph double. begin stores a rack and starts the session, mark
// deletes the file and notes the log length, send posts a command and waits until it was handled,
// and written and rebuilt compare against the last mark. A check that nothing happened therefore
// needs a mark after the last command that saved or rebuilt. Live values are read from the
// double's shared cells and configurations, while the idle-state test calls store_idle_state
// directly on test plug-ins.
RackSlot slot_named(std::string name) {
  RackSlot s;
  s.path = "/plugins/" + name + ".vst3";
  s.cid = std::string(32, 'A');
  s.name = std::move(name);
  return s;
}

class SessionEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::sim::use_real_time_clock();
    engine::sim::reset(engine::sim::default_device_set());
  }
  void TearDown() override {
    // The session is stopped before the simulated devices are reset, so no stream of a run is
    // still using them. The reset itself keeps one test's devices from reaching the next.
    rig_.stop();
    engine::sim::reset(engine::sim::default_device_set());
  }

  // The session on a stored rack of slots a, b, c, d and a "Game" mix of two slots.
  void begin(bool running) {
    StudioRack rack;
    rack.settings_v = 3;
    for (const char* n : {"a", "b", "c", "d"}) rack.slots.push_back(slot_named(n));
    ChannelMix game;
    game.output = "Speakers";
    game.to_mic = true;
    game.slots = {slot_named("g0"), slot_named("g1")};
    rack.mixes["Game"] = game;
    // The file has to exist before the rig starts, because the session takes its initial rack from
    // it.
    testing::write_file(rack_json_path(), *rack.to_json());
    rig_.services_->live_slots = true;
    rig_.start();
    if (running) {
      ASSERT_TRUE(rig_.start_run(chat_mic, chat_out));
    }
    // Starting may itself save or log. Waiting for the queue first puts those effects before the
    // mark, so they are not taken for the work of the tested command.
    sync();
    mark();
  }
  // Remembers the state of rack.json and the double's log before a command.
  void mark() {
    stored_before_ = testing::read_file(rack_json_path());
    // With the file gone, its mere existence later proves a save, even one with equal contents. It
    // also means that stored() can be used only once a command has saved again.
    fs::remove(rack_json_path());
    log_before_ = rig_.services_->log().size();
  }
  bool written() const { return fs::exists(rack_json_path()); }
  StudioRack stored() const { return *StudioRack::from_json(testing::read_file(rack_json_path())); }
  bool rebuilt() const {
    // Exactly one rebuild since the mark counts: none gives false, and so do two, so a test that
    // expects several must mark between them.
    auto log = rig_.services_->log();
    return std::count(log.begin() + static_cast<std::ptrdiff_t>(log_before_), log.end(),
                      "report rack changed") == 1;
  }
  template <class C>
  void send(C command) {
    rig_.session_->send(SessionCommand{std::move(command)});
    sync();
  }
  // A round trip through the queue that writes nothing (GetRack would save).
  void sync() {
    // Commands are handled in the order sent, so this answer arrives after the effects of
    // everything queued before it. Only the arrival is checked; the reply's own content may be an
    // error.
    auto a = rig_.session_->request<std::expected<std::vector<Quick>, std::string>>(
        [](auto r) {
          return Cmd::FilterParams{std::move(r), std::string("-"), 0};
        },
        20s, "no answer", base::real_clock());
    ASSERT_TRUE(a);
  }
  SessionOutcome request_add(RackSlot slot, std::optional<std::string> mix) {
    auto a = rig_.session_->request<SessionOutcome>(
        [&](auto r) {
          return Cmd::AddPlugin{std::move(r), slot, mix};
        },
        20s, "no answer", base::real_clock());
    // Two layers are folded into one outcome: the outer error means that no answer came in time,
    // the inner value is what the session decided.
    return a ? *a : std::unexpected(a.error());
  }
  std::vector<std::string> stored_names() const {
    std::vector<std::string> names;
    for (const RackSlot& s : stored().slots) names.push_back(s.name);
    return names;
  }
  // Asked for anew at each use instead of being kept, so a check after a rebuild looks at the
  // cells the double holds at that moment.
  std::shared_ptr<engine::DuplexShared> shared() { return rig_.services_->last_shared(); }

  testing::SessionRig rig_;
  std::string stored_before_;
  std::size_t log_before_ = 0;
};

TEST_F(SessionEdit, SetBypassStoppedAndRunning) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "stopped");
    begin(running);
    // Without a channel name the index refers to the main rack; with one, as further down, it
    // refers to that channel's mix.
    send(Cmd::SetBypass{std::nullopt, 1, true});
    EXPECT_TRUE(written());
    EXPECT_TRUE(stored().slots[1].bypass);
    EXPECT_FALSE(rebuilt());
    if (!running) {
      EXPECT_TRUE(rig_.session_->status().slots[1].bypass);
    }
    if (running) {
      EXPECT_EQ(shared()->active[0].load(), 1) << "untouched by a bypass";
    }

    mark();
    send(Cmd::SetBypass{std::nullopt, 9, true});
    EXPECT_FALSE(written()) << "an index out of range writes nothing";

    send(Cmd::SetBypass{std::string("Game"), 0, true});
    // The refused command before this one wrote nothing, so the last mark still holds and the file
    // can only come from this bypass.
    EXPECT_TRUE(written());
    EXPECT_TRUE(stored().mixes.at("Game").slots[0].bypass);
    EXPECT_FALSE(rebuilt());
    send(Cmd::SetBypass{std::string("Game"), 1, true});
    if (running) {
      EXPECT_EQ(shared()->active[0].load(), 1) << "every slot bypassed: still heard dry";
    }

    mark();
    send(Cmd::SetBypass{std::string("Nowhere"), 0, true});
    EXPECT_FALSE(written()) << "not a console channel: no entry, nothing saved";
    rig_.stop();
    // The next round gets a new double with an empty log. The swap waits until the session has
    // stopped, so its thread no longer works with the old one.
    rig_.services_ = std::make_shared<testing::GraphDouble>(base::real_clock());
  }
}

TEST_F(SessionEdit, AddPluginRefusesUnknownChannelsAndPluginsNotInstalled) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "stopped");
    begin(running);
    // Just one name counts as not installed. "x" passes this filter, so its refusal below can come
    // only from the unknown channel.
    rig_.services_->installed_filter = [](const RackSlot& s) { return s.name != "stranger"; };
    EXPECT_EQ(request_add(slot_named("x"), std::string("Nowhere")).error(),
              "unknown channel Nowhere");
    EXPECT_EQ(request_add(slot_named("stranger"), std::nullopt).error(), "plug-in not installed");
    EXPECT_FALSE(written());
    EXPECT_FALSE(rebuilt());

    ASSERT_TRUE(request_add(slot_named("e"), std::nullopt));
    EXPECT_EQ(stored_names(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // A stopped session has no graph to rebuild, so the same edit is saved in both rounds but
    // rebuilds in the running one alone.
    EXPECT_EQ(rebuilt(), running);
    // The stored rack has no "Music" entry. A known console channel gets its mix created by the
    // first plug-in added to it.
    ASSERT_TRUE(request_add(slot_named("m"), std::string("Music")));
    EXPECT_EQ(stored().mixes.at("Music").slots.size(), 1u);
    EXPECT_EQ(rig_.session_->status().running, running);
    rig_.stop();
    rig_.services_ = std::make_shared<testing::GraphDouble>(base::real_clock());
  }
}

TEST_F(SessionEdit, RemoveAndMovePlugin) {
  struct Row {
    std::uint64_t index;
    std::int32_t delta;
    bool acts;
    std::vector<std::string> after;
  } rows[] = {
      {3, +1, false, {}},
      {0, -1, false, {}},
      {1, 0, true, {"a", "b", "c", "d"}},
      {0, 2, true, {"b", "c", "a", "d"}},
      {3, -3, true, {"d", "a", "b", "c"}},
      {1, 1, true, {"a", "c", "b", "d"}},
  };
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "stopped");
    for (const Row& r : rows) {
      SCOPED_TRACE(r.index);
      // Each row starts from a freshly stored a, b, c, d, since the expected orders are not built
      // on one another.
      begin(running);
      send(Cmd::MovePlugin{r.index, r.delta});
      EXPECT_EQ(written(), r.acts);
      // A refused move leaves no file behind after the mark, so the names can be read only when
      // the move acts.
      if (r.acts) {
        EXPECT_EQ(stored_names(), r.after);
      }
      EXPECT_EQ(rebuilt(), r.acts && running);
      rig_.stop();
      rig_.services_ = std::make_shared<testing::GraphDouble>(base::real_clock());
    }
    begin(running);
    // Index 4 is one past the last of the four slots, the nearest value that must be refused.
    send(Cmd::RemovePlugin{std::nullopt, 4});
    EXPECT_FALSE(written());
    send(Cmd::RemovePlugin{std::nullopt, 1});
    EXPECT_EQ(stored_names(), (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(rebuilt(), running);
    if (!running) {
      EXPECT_EQ(rig_.session_->status().slots.size(), 3u) << "the rows follow the rack";
    }
    rig_.stop();
    rig_.services_ = std::make_shared<testing::GraphDouble>(base::real_clock());
  }
}

TEST_F(SessionEdit, SetMixFastPathAndRebuildAndSetMixGain) {
  begin(true);
  // Same output, opened channel: only the to-mic flag and rack.json change.
  send(Cmd::SetMix{"Game", "Speakers", false});
  // Cell 0 belongs to "Game", the only mix in the stored rack. Its flag was stored as true, so the
  // 0 shows that the running graph was changed in place.
  EXPECT_EQ(shared()->to_mic[0].load(), 0);
  EXPECT_TRUE(written());
  EXPECT_FALSE(stored().mixes.at("Game").to_mic);
  EXPECT_FALSE(rebuilt());

  // A new output rebuilds.
  mark();
  send(Cmd::SetMix{"Game", "Music (TC-HELICON GoXLR)", true});
  EXPECT_TRUE(written());
  EXPECT_TRUE(rebuilt());
  EXPECT_EQ(stored().mixes.at("Game").output, "Music (TC-HELICON GoXLR)");

  // An equal gain writes nothing; the mute goes into the graph's configuration, never to disk.
  send(Cmd::SetMix{"Game", "Speakers", true});
  // The command above saved and rebuilt, so a new mark is needed before checking that the next one
  // writes nothing.
  mark();
  send(Cmd::SetMixGain{"Game", 0.0f, true});
  EXPECT_FALSE(written());
  EXPECT_EQ(shared()->source_gains[0].load(), 0.0f) << "muted";
  // Lifting the mute and changing the gain arrive together: the cell leaves 0 for about 0.501, and
  // the file is written because the gain differs from the stored 0 dB.
  send(Cmd::SetMixGain{"Game", -6.0f, false});
  EXPECT_TRUE(written());
  EXPECT_FLOAT_EQ(shared()->source_gains[0].load(), engine::gain_from_db(-6.0f));
  send(Cmd::SetMixGain{"Game", -60.0f, false});
  // The plain conversion of -60 dB would be 0.001; the lowest setting is turned into exact silence
  // instead.
  EXPECT_EQ(shared()->source_gains[0].load(), 0.0f) << "-60 dB is silent";
  send(Cmd::SetMixGain{"Game", -6.0f, false});
  EXPECT_EQ(stored().mixes.at("Game").gain_db, -6.0f);
  send(Cmd::SetMixGain{"Game", -6.0f, true});
  send(Cmd::SetMixGain{"Chat", 3.0f, true});
  EXPECT_EQ(stored().mixes.at("Chat").gain_db, 3.0f) << "a default entry with the gain";
  // A rebuild keeps the mutes.
  send(Cmd::RemovePlugin{std::nullopt, 0});
  const auto configs = rig_.services_->configs();
  // The mutes are in no file, so the new graph can know them only from the configuration the
  // session keeps. "Chat" is included although its mix has no plug-ins.
  EXPECT_EQ(configs.back().muted_channels, (std::set<std::string>{"Chat", "Game"}));
}

TEST_F(SessionEdit, GetRackAndReplaceRack) {
  begin(true);
  auto rack = rig_.session_->rack_snapshot();
  ASSERT_TRUE(rack);
  EXPECT_TRUE(written()) << "GetRack saves";
  EXPECT_THAT(rig_.services_->log(), ::testing::Contains("capture"));
  EXPECT_EQ(rack->slots.size(), 4u);

  // A value above 1 tells the two paths apart: the live cell is limited to 1.0, while the rack and
  // the status keep 1.5 as given.
  rack->ai_focus_amount = 1.5f;
  rack->ai_focus = false;
  ASSERT_TRUE(rig_.session_->replace_rack(*rack));
  EXPECT_TRUE(rebuilt());
  const auto configs = rig_.services_->configs();
  EXPECT_EQ(configs.back().focus_amount->load(), 1.0f) << "the cell is clamped";
  EXPECT_FALSE(configs.back().focus_on->load());
  const SessionStatus st = rig_.session_->status();
  EXPECT_EQ(st.ai_focus_amount, 1.5f) << "the status shows the stored value";
  EXPECT_FALSE(st.ai_focus);
}

// What GetRack and the closing of idle plug-ins do with each idle plug-in: its current state into
// its slot, or the old one kept when the plug-in gives none.
TEST(SessionIdleState, TheCurrentStateGoesIntoItsSlot) {
  testing::TestPlugins plugins;
  const auto idle_of = [&](const char* bundle, std::size_t slot) {
    IdlePlugin p;
    p.instance.emplace(std::move(plugins.instance(bundle)));
    p.slot_index = slot;
    // The edit mark is set on purpose, so that the checks below can see it cleared by storing.
    p.unsaved_edit_since = base::Instant{};
    return p;
  };
  std::vector<RackSlot> slots = {slot_named("a"), slot_named("b")};
  slots[1].state_b64 = "old";

  IdlePlugin gain = idle_of("QvtGain", 1);
  ASSERT_TRUE(gain.instance->restore_state(testing::gain_state_blob(0.3)));
  store_idle_state(gain, slots);
  auto stored = base::base64_decode(slots[1].state_b64);
  // The stored text is decoded and split, and only the component part is compared with a blob made
  // from the same gain of 0.3.
  ASSERT_TRUE(stored);
  auto parts = rack::parse_state_blob(*stored);
  ASSERT_TRUE(parts);
  const auto expected = testing::gain_state_blob(0.3);
  EXPECT_TRUE(std::equal(parts->component.begin(), parts->component.end(),
                         rack::parse_state_blob(expected)->component.begin()));
  EXPECT_FALSE(gain.unsaved_edit_since);
  EXPECT_EQ(slots[0].state_b64, "");

  IdlePlugin refused = idle_of("QvtNoState", 0);
  slots[0].state_b64 = "kept";
  store_idle_state(refused, slots);
  EXPECT_EQ(slots[0].state_b64, "kept");
  // The edit mark is cleared even though the plug-in gave no state and the slot kept its old one.
  EXPECT_FALSE(refused.unsaved_edit_since);

  // A slot index beyond the rack touches nothing.
  const std::string second = slots[1].state_b64;
  IdlePlugin beyond = idle_of("QvtGain", 5);
  store_idle_state(beyond, slots);
  EXPECT_EQ(slots[0].state_b64, "kept");
  EXPECT_EQ(slots[1].state_b64, second);
}

TEST_F(SessionEdit, LiveVoiceParameters) {
  begin(true);
  // The configuration is copied, but its focus cells are shared pointers, so loading them shows
  // the value the voice path sees now.
  auto config = [&] { return rig_.services_->configs().back(); };
  send(Cmd::SetFocusAmount{-0.2f});
  EXPECT_EQ(config().focus_amount->load(), 0.0f);
  // Unlike a replaced rack, this command clamps before storing: -0.2 becomes 0 and 1.5 becomes 1
  // in the cell, the rack and the status alike.
  EXPECT_EQ(stored().ai_focus_amount, 0.0f);
  send(Cmd::SetFocusAmount{1.5f});
  EXPECT_EQ(config().focus_amount->load(), 1.0f);
  EXPECT_EQ(rig_.session_->status().ai_focus_amount, 1.0f);
  send(Cmd::SetFocus{false});
  EXPECT_FALSE(config().focus_on->load());
  EXPECT_FALSE(stored().ai_focus);

  // Gains, mute and a monitor dB change live without a rebuild; they survive a rebuild.
  mark();
  send(Cmd::SetGain{-200.0f});
  send(Cmd::SetInputGain{-6.0f});
  send(Cmd::SetMuted{true});
  // No device name means that the current monitor stays and only its level changes, which needs no
  // rebuild. At -60 dB that level is exactly 0.
  send(Cmd::SetMonitor{std::nullopt, -60.0f});
  EXPECT_FALSE(rebuilt());
  // -200 dB is 10^(-200 / 20) = 1e-10, tiny but not zero, in contrast to the monitor and mix
  // gains.
  EXPECT_FLOAT_EQ(shared()->voice_gain.load(), 1e-10f) << "no floor on the voice gain";
  EXPECT_FLOAT_EQ(shared()->input_gain.load(), engine::gain_from_db(-6.0f));
  EXPECT_EQ(shared()->muted.load(), 1);
  EXPECT_EQ(shared()->monitor_gain.load(), 0.0f);
  EXPECT_FALSE(written()) << "gains and mute are not stored";
  SessionStatus st = rig_.session_->status();
  EXPECT_EQ(st.gain_db, -200.0f);
  EXPECT_EQ(st.input_gain_db, -6.0f);
  EXPECT_TRUE(st.muted);
  EXPECT_EQ(st.monitor_db, -60.0f);

  // A monitor device change rebuilds on the kept configuration.
  send(Cmd::SetMonitor{std::string("Speakers"), -3.0f});
  EXPECT_TRUE(rebuilt());
  GraphConfig c = config();
  // The gains and the mute were never saved, so finding them here shows that the rebuild started
  // from the configuration in memory and not from the rack file.
  EXPECT_EQ(c.gain_db, -200.0f);
  EXPECT_EQ(c.input_gain_db, -6.0f);
  EXPECT_TRUE(c.muted);
  EXPECT_EQ(c.monitor, "Speakers");
  EXPECT_EQ(c.monitor_db, -3.0f);
  st = rig_.session_->status();
  EXPECT_EQ(st.monitor, "Speakers");
  EXPECT_TRUE(st.running);

  // The monitor change already counts as one rebuild; without a new mark the check for none would
  // fail, and the later one would count two.
  mark();
  send(Cmd::SetMixListen{std::nullopt, -10.0f});
  EXPECT_FALSE(rebuilt());
  EXPECT_FLOAT_EQ(shared()->listen_gain.load(), engine::gain_from_db(-10.0f));
  // The level is the same as before, so the new device name alone causes this rebuild.
  send(Cmd::SetMixListen{std::string("Speakers"), -10.0f});
  EXPECT_TRUE(rebuilt());
  EXPECT_EQ(config().listen, "Speakers");
  EXPECT_EQ(config().listen_db, -10.0f);
}

}  // namespace
}  // namespace quorvel::studio
#endif
