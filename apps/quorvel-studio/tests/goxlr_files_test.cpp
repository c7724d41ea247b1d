// The worker's console bookkeeping on a scripted console: notes of events, the note list, the
// delayed save of state.json (golden bytes, the consent, a failed write), the pre-mute table with
// premute.json, hand-moved volumes and the microphone routes given back.
#include <gtest/gtest.h>

#include "quorvel/base/testing/fake_clock.hpp"
#include "quorvel/hal/files.hpp"
#include "quorvel/hal/testing/fake_devices.hpp"
#include "quorvel/studio/goxlr/console_files.hpp"
#include "tests/fixtures/core/scoped_data_folder.hpp"

namespace quorvel::studio {
namespace {

using namespace std::chrono_literals;
using hal::DeviceCommand;
using hal::DeviceEvent;
using hal::Fader;
using hal::VolumeChannel;
using VC = hal::VolumeChannel;

// One scripted console with a fake clock and its own data folder, rebuilt for each test or table
// case. Member order matters: ctx is built from clock and folder, and its log callback writes to
// lines, so all three must be declared before it. The callback captures this, so a Bookkeeping
// must not be copied or moved.
struct Bookkeeping {
  testing::ScopedDataFolder folder;
  base::FakeClock clock{1'699'996'064'000};  // 21:07:44 UTC
  std::shared_ptr<hal::testing::FakeBackendScript> script =
      std::make_shared<hal::testing::FakeBackendScript>();
  std::vector<std::string> lines;
  ConsoleContext ctx{hal::DeviceManager{}, clock, folder.data(),
                     [this](std::string line) { lines.push_back(std::move(line)); }};

  Bookkeeping() {
    script->listing = {"unit-1"};
    ctx.manager.add_backend(std::make_unique<hal::testing::FakeBackend>(script));
    (void)ctx.manager.tick(clock.now());
    // The context is pointed at the console by hand, because no worker runs here to do it. Tests
    // later swap in "unit-9", an id absent from the listing, to play a console that has gone.
    ctx.device_id = "unit-1";
    ctx.console_serial = "S-GoXLR";
  }
  // A reference to the fake console's own state. Writing through it sends no command and raises no
  // event, so a test that needs the event must also call describe_event.
  hal::DeviceState& state() { return script->console("unit-1")->state; }
  std::filesystem::path file(const char* name) const { return folder.data() / "goxlr" / name; }
  // Plays a mute button: sets the flag, then reports the event. The volume is left alone here; it
  // changes when apply_fader_mutes works off the pending mutes.
  void mute(Fader f, bool muted) {
    state().fader_muted[static_cast<std::size_t>(f)] = muted;
    describe_event(ctx, DeviceEvent::FaderMuteChanged{f, muted});
  }
};

TEST(GoXlrNotes, EventNoteTable) {
  using H = hal::ChangeOrigin;
  // A nullopt means the event leaves no note. Levels of 0 to 255 become percent rounded to
  // nearest: 191 / 255 is 74.9 and gives 75%, 1 is 0.39 and gives 0%, 2 is 0.78 and gives 1%.
  const std::vector<std::pair<DeviceEvent, std::optional<std::string>>> table{
      {DeviceEvent::ButtonDown{hal::PanelButton::Cough}, "Button Cough pressed"},
      {DeviceEvent::ButtonUp{hal::PanelButton::Cough}, std::nullopt},
      {DeviceEvent::VolumeChanged{VC::Mic, 191, H::Software}, "Mic volume 75% (app)"},
      {DeviceEvent::VolumeChanged{VC::Chat, 1, H::Hardware}, "Chat volume 0% (hardware)"},
      {DeviceEvent::VolumeChanged{VC::Game, 2, H::Software}, "Game volume 1% (app)"},
      {DeviceEvent::VolumeChanged{VC::Music, 128, H::Software}, "Music volume 50% (app)"},
      {DeviceEvent::VolumeChanged{VC::Music, 255, H::Software}, "Music volume 100% (app)"},
      {DeviceEvent::FaderAssigned{Fader::C, VC::LineIn}, "Fader C \u2192 LineIn"},
      {DeviceEvent::FaderMuteChanged{Fader::A, true}, "Fader A muted"},
      {DeviceEvent::FaderMuteChanged{Fader::D, false}, "Fader D unmuted"},
      {DeviceEvent::CoughMuteChanged{true}, "Cough muted"},
      {DeviceEvent::CoughMuteChanged{false}, "Cough released"},
      {DeviceEvent::MicTypeChanged{hal::MicType::Condenser}, "Mic type Condenser"},
      {DeviceEvent::MicGainChanged{hal::MicType::Jack, 72}, "Jack mic gain 72 dB"},
      {DeviceEvent::EncoderChanged{hal::Knob::Reverb, -12, H::Hardware}, "Knob Reverb = -12"},
      {DeviceEvent::RouteChanged{hal::RouteInput::Mic, hal::RouteOutput::ChatMic, true},
       "Route Mic \u2192 ChatMic on"},
      {DeviceEvent::RouteChanged{hal::RouteInput::Samples, hal::RouteOutput::LineOut, false},
       "Route Samples \u2192 LineOut off"},
      {DeviceEvent::MicProcessingBypassed{},
       "GoXLR mic processing off: gate, compressor, EQ, de-esser"},
      {DeviceEvent::MicFxChanged{}, "GoXLR mic processing written"},
      {DeviceEvent::VoiceFxChanged{}, "Voice effects switched"},
      {DeviceEvent::LightingChanged{}, "Lighting written"},
      {DeviceEvent::FaderMeterChanged{true}, "Fader lights follow the sound"},
      {DeviceEvent::FaderMeterChanged{false}, "Fader lights stay lit"},
      {DeviceEvent::AppLightsChanged{}, std::nullopt},
  };
  for (const auto& [event, note] : table) EXPECT_EQ(event_note(event), note) << event.name();
}

TEST(GoXlrNotes, NewestFirstThirtyKeptStampedInUtcAndLogged) {
  Bookkeeping b;
  // One more note than the list holds, so "note 1" drops off the end. The cap applies to the list
  // alone: the log callback still gets all 31 lines, with a "goxlr: " prefix in place of the time.
  for (int i = 1; i <= 31; ++i) log_goxlr_note(b.ctx, "note " + std::to_string(i));
  ASSERT_EQ(b.ctx.notes.size(), 30u);
  EXPECT_EQ(b.ctx.notes.front(), "21:07:44  note 31");
  EXPECT_EQ(b.ctx.notes.back(), "21:07:44  note 2");
  EXPECT_EQ(b.lines.size(), 31u);
  EXPECT_EQ(b.lines.front(), "goxlr: note 1");
  // A button press is noted but marks nothing; a release is not even noted.
  describe_event(b.ctx, DeviceEvent::ButtonDown{hal::PanelButton::Bleep});
  describe_event(b.ctx, DeviceEvent::ButtonUp{hal::PanelButton::Bleep});
  EXPECT_EQ(b.ctx.notes.front(), "21:07:44  Button Bleep pressed");
  // dirty_since holds the time from which a save is owed; empty means state.json needs no write.
  EXPECT_EQ(b.ctx.dirty_since, std::nullopt);
  b.clock.set_unix_ms(-5000);  // before 1970
  log_goxlr_note(b.ctx, "early");
  // A time before 1970 is stamped as midnight; plain wrap-around of -5 s would have given
  // 23:59:55.
  EXPECT_EQ(b.ctx.notes.front(), "00:00:00  early");
}

TEST(GoXlrNotes, HandMovedVolumesAreNotedOnceASecondPerChannel) {
  Bookkeeping b;
  const auto hw = [&](VC c, std::uint8_t v) {
    describe_event(b.ctx, DeviceEvent::VolumeChanged{c, v, hal::ChangeOrigin::Hardware});
  };
  // The first move of each channel is noted at once and starts that channel's own second. Music's
  // 30 and 40 at 300 ms fall inside it, so they are held and the flush at 109 adds nothing.
  hw(VC::Music, 10);
  hw(VC::Game, 20);
  b.clock.advance(300ms);
  hw(VC::Music, 30);
  hw(VC::Music, 40);
  flush_volume_notes(b.ctx);
  ASSERT_EQ(b.ctx.notes.size(), 2u);
  b.clock.advance(700ms);
  flush_volume_notes(b.ctx);  // Music's second has passed: its latest level
  ASSERT_EQ(b.ctx.notes.size(), 3u);
  // Only the last held level is noted: 40 / 255 is 15.7, hence 16%. The 30 in between is dropped.
  EXPECT_EQ(b.ctx.notes.front(), "21:07:45  Music volume 16% (hardware)");
  hw(VC::Game, 255);  // Game's second passed without a held level: noted at once
  EXPECT_EQ(b.ctx.notes.front(), "21:07:45  Game volume 100% (hardware)");
  describe_event(b.ctx, DeviceEvent::VolumeChanged{VC::Music, 0, hal::ChangeOrigin::Software});
  EXPECT_EQ(b.ctx.notes.front(), "21:07:45  Music volume 0% (app)") << "the page's are all noted";
  // Five lines in all: Music 10, Game 20, Music 40, Game 255 and the app's Music 0.
  EXPECT_EQ(b.lines.size(), 5u);
}

TEST(GoXlrStateFile, SavedAt800MsNotAt799WithItsBytes) {
  Bookkeeping b;
  // The state carries the level that goes into the file, while the event below sets the mark that
  // starts the 800 ms wait.
  b.state().volumes[VC::Game] = 33;
  describe_event(b.ctx, DeviceEvent::VolumeChanged{VC::Game, 33, hal::ChangeOrigin::Software});
  b.clock.advance(799ms);
  save_device_state(b.ctx, false);
  EXPECT_FALSE(std::filesystem::exists(b.file("state.json")));
  b.clock.advance(1ms);
  save_device_state(b.ctx, false);
  EXPECT_EQ(b.ctx.dirty_since, std::nullopt);
  const std::string text = testing::read_file(b.file("state.json"));
  // Only the start and the end of the file are compared, so the fields between them are not pinned
  // here. The clock stands at 1699996064.800 when the save happens, so saved_unix drops the
  // fraction instead of rounding up to 065.
  const std::string head =
      "{\n  \"serial\": \"S-GoXLR\",\n  \"saved_unix\": 1699996064,\n  \"state\": {\n"
      "    \"volumes\": {\n      \"Mic\": 191,\n      \"LineIn\": 191,\n      \"Console\": 191,\n"
      "      \"System\": 191,\n      \"Game\": 33,\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_TRUE(text.ends_with("    \"app_lights\": 0,\n    \"mic_level\": null\n  }\n}")) << text;
  // Nothing pending: nothing written, even when forced.
  std::filesystem::remove(b.file("state.json"));
  // The true skips the 800 ms wait but not the need for a mark, which the save above has cleared.
  save_device_state(b.ctx, true);
  EXPECT_FALSE(std::filesystem::exists(b.file("state.json")));

  // A confirmed Condenser is saved with its consent.
  ASSERT_TRUE(b.ctx.manager.execute(
      "unit-1", DeviceCommand{DeviceCommand::SetMicType{hal::MicType::Condenser, true}}));
  // Running the command does not reach the bookkeeping in this fixture, so the event is reported
  // by hand to set the mark again.
  describe_event(b.ctx, DeviceEvent::MicTypeChanged{hal::MicType::Condenser});
  save_device_state(b.ctx, true);
  // The consent follows the state as a key of its own. The earlier file, saved without it, closed
  // right after the state, so the key is left out when there is no consent.
  EXPECT_TRUE(testing::read_file(b.file("state.json"))
                  .ends_with("  },\n  \"phantom_power_confirmed\": true\n}"));
  EXPECT_TRUE(hal::read_saved_state_file(b.file("state.json"))->phantom_power_confirmed);
}

TEST(GoXlrStateFile, AFailedWriteKeepsTheMarkAndWaitsFiveSeconds) {
  Bookkeeping b;
  // A plain file named goxlr stops the folder from being made, so the write at 800 ms fails.
  testing::write_file(b.folder.data() / "goxlr", "a file where the folder belongs");
  describe_event(b.ctx, DeviceEvent::CoughMuteChanged{true});
  b.clock.advance(800ms);
  save_device_state(b.ctx, false);
  EXPECT_TRUE(b.ctx.dirty_since.has_value());
  // The obstacle goes before the wait, so a missing file at 4999 ms shows that the retry is being
  // held back and not that it failed again. The five seconds count from the failed try, as the
  // change itself is older by then.
  std::filesystem::remove(b.folder.data() / "goxlr");
  b.clock.advance(4999ms);
  save_device_state(b.ctx, false);
  EXPECT_FALSE(std::filesystem::exists(b.file("state.json")));
  b.clock.advance(1ms);
  save_device_state(b.ctx, false);
  EXPECT_TRUE(std::filesystem::exists(b.file("state.json")));
  EXPECT_EQ(b.ctx.dirty_since, std::nullopt);
  // No console when a save falls due: the mark goes, nothing is written.
  std::filesystem::remove(b.file("state.json"));
  describe_event(b.ctx, DeviceEvent::CoughMuteChanged{false});
  b.ctx.device_id = "unit-9";
  save_device_state(b.ctx, true);
  EXPECT_EQ(b.ctx.dirty_since, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(b.file("state.json")));
}

TEST(GoXlrPreMute, CasesWithTheFile) {
  struct Step {
    // Mute and Unmute use only the fader, Assign uses fader and channel, and Volume uses channel
    // and value and ignores the fader.
    enum Kind { Mute, Unmute, Assign, Volume } kind;
    Fader fader;
    VC channel = VC::Mic;
    std::uint8_t value = 0;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // Only the channels listed here are checked after the last step; file is the exact text
    // expected in premute.json.
    std::map<VC, std::uint8_t> volumes;
    std::string file;
  };
  using S = Step;
  // Faders A to D start on Mic, Music, Chat and System, each at 191. In the double mute, the
  // second press finds the volume already at 0 and must not overwrite the stored 120, or the level
  // to return to would be lost. An unmute restores only a channel still at 0 and drops its entry
  // either way.
  const std::vector<Case> cases{
      {"mute keeps the volume and sets 0",
       {{S::Mute, Fader::B}},
       {{VC::Music, 0}},
       "{\n  \"Music\": 191\n}"},
      {"mute and unmute in one batch",
       {{S::Mute, Fader::B}, {S::Unmute, Fader::B}},
       {{VC::Music, 191}},
       "{}"},
      {"a channel already at 0",
       {{S::Volume, Fader::A, VC::Mic, 0}, {S::Mute, Fader::A}},
       {{VC::Mic, 0}},
       "{}"},
      {"raised while muted: left alone",
       {{S::Mute, Fader::C}, {S::Volume, Fader::C, VC::Chat, 50}, {S::Unmute, Fader::C}},
       {{VC::Chat, 50}},
       "{}"},
      {"two mutes of one channel keep the first volume",
       {{S::Volume, Fader::A, VC::Mic, 120}, {S::Mute, Fader::A}, {S::Mute, Fader::A}},
       {{VC::Mic, 0}},
       "{\n  \"Mic\": 120\n}"},
      {"reassigned between mute and unmute: the muted channel comes back",
       {{S::Mute, Fader::A}, {S::Assign, Fader::A, VC::Game}, {S::Unmute, Fader::A}},
       {{VC::Mic, 191}, {VC::Game, 191}},
       "{}"},
      {"entries in byte order",
       {{S::Mute, Fader::D}, {S::Mute, Fader::C}, {S::Mute, Fader::B}},
       {{VC::System, 0}, {VC::Chat, 0}, {VC::Music, 0}},
       "{\n  \"Chat\": 191,\n  \"Music\": 191,\n  \"System\": 191\n}"},
  };
  for (const Case& c : cases) {
    Bookkeeping b;
    for (const Step& st : c.steps) {
      const auto f = static_cast<std::size_t>(st.fader);
      switch (st.kind) {
        case S::Mute:
        case S::Unmute:
          b.mute(st.fader, st.kind == S::Mute);
          // Applied after every press, so the next step works on the volume and table this one
          // left.
          apply_fader_mutes(b.ctx);
          break;
        case S::Assign:
          // Changes the state without an event: the unmute that follows has to find the muted
          // channel, Mic, although the fader now shows Game.
          b.state().fader_channels[f] = st.channel;
          break;
        case S::Volume:
          b.state().volumes[st.channel] = st.value;
          break;
      }
    }
    for (const auto& [channel, level] : c.volumes)
      EXPECT_EQ(b.state().volumes.at(channel), level) << c.what << " " << hal::name_of(channel);
    EXPECT_EQ(testing::read_file(b.file("premute.json")), c.file) << c.what;
    // Reading the file back must give the table held in memory, so a later run can restore the
    // same volumes.
    EXPECT_EQ(read_premute_file(b.file("premute.json")), b.ctx.premute) << c.what;
  }
}

TEST(GoXlrPreMute, ARefusedVolumeIsNotedAndAGoneConsoleLeavesTheFile) {
  Bookkeeping b;
  // Queues one failure, which the volume command sent for the mute below runs into.
  b.script->console("unit-1")->apply_failures.push_back(hal::DeviceError::io("stalled"));
  b.mute(Fader::B, true);
  apply_fader_mutes(b.ctx);
  EXPECT_EQ(b.ctx.notes.front(),
            "21:07:44  Fader after mute refused: " + hal::DeviceError::io("stalled").text());
  // The entry stays although the console refused the 0, so the level from before the mute is still
  // known.
  EXPECT_EQ(b.ctx.premute, (std::map<std::string, std::uint8_t>{{"Music", 191}}));
  // Deleted first, so that its absence after the next call proves nothing was written with the
  // console gone. The pending mute is dropped all the same, not kept for a later console.
  std::filesystem::remove(b.file("premute.json"));
  b.mute(Fader::B, false);
  b.ctx.device_id = "unit-9";
  apply_fader_mutes(b.ctx);
  EXPECT_FALSE(std::filesystem::exists(b.file("premute.json")));
  EXPECT_TRUE(b.ctx.pending_fader_mutes.empty());
  EXPECT_TRUE(read_premute_file(b.file("nothing.json")).empty());
  // 300 does not fit a volume of 0 to 255. The file then reads as an empty table, not as a wrapped
  // value of 44.
  testing::write_file(b.file("premute.json"), R"({"Music": 300})");
  EXPECT_TRUE(read_premute_file(b.file("premute.json")).empty());
}

// A microphone that feeds the Sampler gets its ChatMic and BroadcastMix routes back; one that does
// not is left as it is.
TEST(GoXlrMicRoutes, OnlyWhenTheMicFeedsTheSampler) {
  struct Case {
    std::set<hal::RouteOutput> mic;
    std::set<hal::RouteOutput> after;
  };
  using O = hal::RouteOutput;
  const std::vector<Case> cases{
      {{O::Sampler, O::ChatMic}, {O::Sampler, O::ChatMic, O::BroadcastMix}},
      {{O::Sampler}, {O::Sampler, O::ChatMic, O::BroadcastMix}},
      {{O::Headphones}, {O::Headphones}},
  };
  for (const Case& c : cases) {
    Bookkeeping b;
    // Set directly in the state, so this setup does not count among the commands the console got.
    b.state().routing[hal::RouteInput::Mic] = c.mic;
    restore_mic_routes(b.ctx);
    EXPECT_EQ(b.state().routing.at(hal::RouteInput::Mic), c.after);
    // One command per missing route and none for a route already on: 3 - 2 = 1, 3 - 1 = 2 and 1 -
    // 1 = 0 for the three cases. The sizes are unsigned, so after must not list fewer outputs than
    // mic.
    const std::size_t sent = c.after.size() - c.mic.size();
    EXPECT_EQ(b.script->console("unit-1")->applied.size(), sent);
  }
}

}  // namespace
}  // namespace quorvel::studio
