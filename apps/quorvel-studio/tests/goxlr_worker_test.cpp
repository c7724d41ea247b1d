// The GoXLR worker on the simulated console, a fake clock and a test sampler receiver: connect,
// a mute button with its pre-mute and the delayed save, unplug and replug, effect buttons, the
// sampler's light word, bindings, the driver lookup and the lights-off shut-down.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "quorvel/goxlr/mapping.hpp"
#include "quorvel/hal/files.hpp"
#include "tests/fixtures/goxlr/goxlr_rig.hpp"

namespace quorvel::studio {
namespace {

using namespace std::chrono_literals;
using hal::DeviceCommand;
using hal::PanelButton;
using hal::VolumeChannel;
using testing::GoXlrRig;
namespace sim = goxlr::sim;

bool sent(const std::vector<sim::Frame>& frames, std::uint32_t id) {
  for (const auto& f : frames) {
    if (f.id == id) return true;
  }
  return false;
}

// Presses a button on the panel and lets the next panel reading see it.
void press(GoXlrRig& rig, PanelButton b) {
  sim::press(0, b, true);
  rig.tick(100ms);
  sim::press(0, b, false);
  rig.tick(100ms);
}

TEST(GoXlrWorker, ConnectMuteButtonPreMuteAndTheDelayedSave) {
  GoXlrRig rig;
  rig.start();
  EXPECT_FALSE(rig.status().enabled);
  rig.connect();
  hal::GoXlrStatus s = rig.status();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.assumed, "defaults");
  ASSERT_TRUE(s.info);
  EXPECT_EQ(s.info->id, "usb-1-7");
  ASSERT_FALSE(s.log.empty());
  EXPECT_EQ(s.log.front(), "21:07:44  Connected: GoXLR (serial S220202153DI7), defaults written");
  (void)sim::take_frames(0);

  // Fader B shows Music at 191: its mute button mutes it, takes the volume to 0 and keeps 191.
  sim::press(0, PanelButton::Fader2Mute, true);
  rig.tick(100ms);
  EXPECT_EQ(rig.sampler_buttons(), std::vector<PanelButton>{PanelButton::Fader2Mute});
  EXPECT_TRUE(rig.state().fader_muted[1]);
  EXPECT_EQ(rig.state().volumes.at(VolumeChannel::Music), 0);
  const auto frames = sim::take_frames(0);
  EXPECT_TRUE(sent(frames, goxlr::request::channel_state + goxlr::index_of(VolumeChannel::Music)));
  EXPECT_TRUE(sent(frames, goxlr::request::volume + goxlr::index_of(VolumeChannel::Music)));
  EXPECT_TRUE(sent(frames, goxlr::request::button_lights));
  EXPECT_EQ(testing::read_file(rig.file("premute.json")), "{\n  \"Music\": 191\n}");
  s = rig.status();
  ASSERT_GE(s.log.size(), 4u);
  EXPECT_EQ(s.log[0], "21:07:44  Music volume 0% (app)");
  EXPECT_EQ(s.log[1], "21:07:44  Fader B muted");
  EXPECT_EQ(s.log[2], "21:07:44  Button Fader2Mute pressed");
  sim::press(0, PanelButton::Fader2Mute, false);  // a release changes nothing
  rig.tick(100ms);
  EXPECT_TRUE(rig.sampler_buttons().empty());

  // state.json follows 0.8 s after the change, not before.
  rig.tick(692ms);
  EXPECT_FALSE(std::filesystem::exists(rig.file("state.json")));
  rig.tick(8ms);
  auto saved = hal::read_saved_state_file(rig.file("state.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->serial, "S220202153DI7");
  EXPECT_EQ(saved->saved_unix, 1'699'996'064u);
  EXPECT_TRUE(saved->state.fader_muted[1]);
  EXPECT_FALSE(saved->phantom_power_confirmed);

  // The unmute gives Music its volume back and empties the table.
  sim::press(0, PanelButton::Fader2Mute, true);
  rig.tick(100ms);
  EXPECT_FALSE(rig.state().fader_muted[1]);
  EXPECT_EQ(rig.state().volumes.at(VolumeChannel::Music), 191);
  EXPECT_EQ(testing::read_file(rig.file("premute.json")), "{}");
  // Every note went to the event log too, off the worker thread, before Shutdown was answered.
  rig.shutdown(false);
  const auto lines = rig.event_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "goxlr: Connected: GoXLR (serial S220202153DI7), defaults written");
  EXPECT_EQ(lines.size(), rig.status().log.size());
}

TEST(GoXlrWorker, AChangeJustBeforeAnUnplugSurvivesTheReplug) {
  GoXlrRig rig;
  rig.start();
  rig.connect();
  ASSERT_EQ(rig.exec(DeviceCommand::SetVolume{VolumeChannel::Game, 33}), ExecResult{});
  rig.tick(500ms);
  EXPECT_FALSE(std::filesystem::exists(rig.file("state.json")));
  sim::unplug(0);
  rig.pump();
  rig.tick(8ms);
  hal::GoXlrStatus s = rig.status();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.state, std::nullopt);
  EXPECT_EQ(s.log.front(), "21:07:44  Disconnected: " + hal::DeviceError::disconnected().text());
  // What the console held when it went away is on disk at once.
  auto saved = hal::read_saved_state_file(rig.file("state.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->state.volumes.at(VolumeChannel::Game), 33);
  EXPECT_EQ(rig.exec(DeviceCommand::SetVolume{VolumeChannel::Game, 40}),
            ExecResult(std::unexpected(std::string(not_connected_text))));

  sim::replug(0);
  rig.tick(1s);
  s = rig.status();
  ASSERT_TRUE(s.connected);
  EXPECT_EQ(s.assumed, "saved");
  EXPECT_EQ(s.log.front(), "21:07:45  Connected: GoXLR (serial S220202153DI7), settings restored");
  EXPECT_EQ(s.state->volumes.at(VolumeChannel::Game), 33);

  // A new run reads the file: the console opens with it.
  rig.shutdown(false);
  GoXlrRig next;
  std::filesystem::copy(rig.folder.data(), next.folder.data(),
                        std::filesystem::copy_options::recursive);
  next.start();
  next.connect();
  EXPECT_EQ(next.status().assumed, "saved");
  EXPECT_EQ(next.state().volumes.at(VolumeChannel::Game), 33);
}

TEST(GoXlrWorker, EffectButtonsOnTheFullConsoleAndNotOnTheMini) {
  struct Step {
    PanelButton button;
    hal::VoiceFx after;
  };
  const std::vector<Step> steps{
      {PanelButton::EffectRobot, {true, false, true, false, 25}},
      {PanelButton::EffectRobot, {true, false, false, false, 25}},
      {PanelButton::EffectMegaphone, {true, true, false, false, 25}},
      {PanelButton::EffectFx, {false, true, false, false, 25}},
      {PanelButton::EffectHardTune, {true, true, false, true, 25}},
  };
  {
    GoXlrRig rig;
    rig.start();
    rig.connect();
    for (const Step& st : steps) {
      press(rig, st.button);
      EXPECT_EQ(rig.state().voice_fx, st.after) << hal::name_of(st.button);
      EXPECT_EQ(rig.sampler_buttons(), std::vector<PanelButton>{st.button});
    }
    EXPECT_EQ(rig.status().log.front(), "21:07:44  Voice effects switched");
  }
  {
    sim::SimUnitConfig mini;
    mini.model = hal::DeviceModel::GoXlrMini;
    GoXlrRig rig({mini});
    rig.start();
    rig.connect();
    press(rig, PanelButton::EffectRobot);
    EXPECT_EQ(rig.state().voice_fx, std::nullopt);
    press(rig, PanelButton::Cough);
    EXPECT_EQ(rig.sampler_buttons(), std::vector<PanelButton>{PanelButton::Cough});
  }
}

TEST(GoXlrWorker, TheSamplerLightWordReachesTheConsoleAndARefusalResetsIt) {
  GoXlrRig rig;
  rig.start();
  rig.lights->store(1u << 16);
  rig.connect();  // the first pass only records the word
  EXPECT_EQ(rig.state().app_lights, 0u);
  (void)sim::take_frames(0);
  rig.lights->store((1u << 17) | (1u << 20));
  rig.tick(8ms);
  EXPECT_EQ(rig.state().app_lights, (1u << 17) | (1u << 20));
  EXPECT_TRUE(sent(sim::take_frames(0), goxlr::request::button_lights));

  sim::set_fault(0, sim::Fault::Fail, goxlr::request::button_lights);
  rig.lights->store(1u << 18);
  rig.tick(8ms);
  EXPECT_EQ(rig.state().app_lights, (1u << 17) | (1u << 20));
  EXPECT_EQ(rig.lights->load(), (1u << 17) | (1u << 20)) << "reset to what the console shows";
  EXPECT_TRUE(rig.status().log.front().starts_with("21:07:44  Button lights refused: "))
      << rig.status().log.front();
  // The next pass sees the reset word; the sampler's next turn writes its own again: a change,
  // so it is tried again.
  rig.tick(8ms);
  rig.lights->store(1u << 18);
  rig.tick(8ms);
  EXPECT_EQ(rig.state().app_lights, 1u << 18);
}

// Requests the console got in each simulated second of `seconds`, the worker passing every 8 ms;
// `during` runs at the start of each second, `after_pass` gets each pass's frames.
std::vector<std::size_t> requests_per_second(
    GoXlrRig& rig, int seconds, const std::function<void(int)>& during = {},
    const std::function<void(const std::vector<sim::Frame>&)>& after_pass = {}) {
  return sim::requests_per_second(
      0, seconds, 125, [&] { rig.tick(8ms); }, during, after_pass);
}

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view part) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.contains(part); }));
}

TEST(GoXlrWorker, ARequestTheConsoleRefusesForEverIsReportedOnceAndLeavesTheFadersToTheHands) {
  GoXlrRig rig;
  rig.start();
  rig.connect();
  (void)sim::take_frames(0);
  const auto normal = requests_per_second(rig, 3);
  const std::size_t normal_rate = *std::max_element(normal.begin(), normal.end());
  ASSERT_GT(normal_rate, 0u);

  // The console shows colours, then stops taking colour maps; a change of colours is refused.
  ASSERT_EQ(rig.exec(DeviceCommand::SetLighting{default_palette()}), ExecResult{});
  (void)sim::take_frames(0);
  sim::set_fault(0, sim::Fault::Fail, goxlr::request::colour_map, sim::for_ever);
  hal::Lighting dark;
  const auto refused = rig.exec(DeviceCommand::SetLighting{dark});
  ASSERT_FALSE(refused);
  std::vector<base::Instant> retries;
  sim::note_arrivals(rig.clock, goxlr::request::colour_map, retries)(sim::take_frames(0));
  // A hand takes fader B (Music) to 20 while the console keeps refusing.
  const auto counts = requests_per_second(
      rig, 20,
      [](int s) {
        if (s == 2) sim::move_fader(0, hal::Fader::B, 20);
      },
      sim::note_arrivals(rig.clock, goxlr::request::colour_map, retries));
  for (std::size_t s = 0; s < counts.size(); ++s) {
    EXPECT_LE(counts[s], 2 * normal_rate) << "second " << s;
  }
  // Tried again at the first panel reading, at once and then after a delay of 100 ms that
  // doubles up to 5 s.
  EXPECT_GE(retries.size(), 8u);
  EXPECT_EQ(sim::doubling_gap_faults(retries, 100ms, 5s, 105ms), std::vector<std::string>{});
  EXPECT_EQ(sim::fader_positions(0)[1], 20);
  EXPECT_EQ(rig.state().volumes.at(VolumeChannel::Music), 20);
  EXPECT_EQ(rig.state().lighting, default_palette());
  const std::string report = "Console keeps refusing the colours: " + refused.error();
  auto log = rig.status().log;
  EXPECT_EQ(count_containing(log, "keeps refusing"), 1u);
  EXPECT_EQ(count_containing(log, report + " (tried again every 5 s)"), 1u);
  EXPECT_EQ(count_containing(log, "Refused: " + refused.error()), 1u);

  // The console takes colour maps again: the model's colours go back once and the retries stop.
  sim::clear_faults(0);
  (void)requests_per_second(rig, 6);
  const auto quiet = requests_per_second(rig, 2);
  EXPECT_LE(quiet[0], normal_rate);
  EXPECT_LE(quiet[1], normal_rate);
  log = rig.status().log;
  EXPECT_EQ(count_containing(log, "keeps refusing"), 1u);
  rig.shutdown(false);
  EXPECT_EQ(count_containing(rig.event_lines(), "goxlr: " + report), 1u);
}

// A hand on fader B (Music) while its motor has somewhere to go: the model and the status follow
// the hand within one panel reading after the motor's travel has ended (300 ms without a reading
// coming nearer to the target), and a replug puts the hand's last position back on the console.
TEST(GoXlrWorker, AHandTakesAFaderFromItsMotor) {
  struct Case {
    const char* what;
    // Runs after connect; the software's write it makes (or connect's own) starts the travel.
    std::function<void(GoXlrRig&)> before_hand;
    std::vector<std::uint8_t> hand;
  };
  const auto settle_motors = [](GoXlrRig& rig) {
    for (int i = 0; i < 5; ++i) rig.tick(100ms);
    ASSERT_EQ(sim::fader_positions(0)[1], 191);
  };
  const std::vector<Case> cases{
      {"the program sets Music to 0, a hand grabs the fader 30 ms later",
       [&](GoXlrRig& rig) {
         settle_motors(rig);
         ASSERT_EQ(rig.exec(DeviceCommand::SetVolume{VolumeChannel::Music, 0}), ExecResult{});
         rig.tick(30ms);
       },
       {150, 200, 90}},
      {"right after connect, while the motors drive the faders to the levels",
       [](GoXlrRig& rig) { rig.tick(30ms); },
       {77, 100, 50}},
      {"a motor that never arrives: blocked, it does not move the fader at all",
       [&](GoXlrRig& rig) {
         settle_motors(rig);
         sim::set_motor_step(0, 0);
         ASSERT_EQ(rig.exec(DeviceCommand::SetVolume{VolumeChannel::Music, 0}), ExecResult{});
         rig.tick(30ms);
       },
       {150, 200, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GoXlrRig rig;
    rig.start();
    rig.connect();
    c.before_hand(rig);
    for (std::uint8_t position : c.hand) {
      sim::move_fader(0, hal::Fader::B, position);
      rig.pump();
      rig.tick(8ms);
      rig.tick(92ms);
    }
    // The travel ends at most 300 ms after the hand's last move; the next reading is the hand's.
    for (int i = 0; i < 4; ++i) rig.tick(100ms);
    const int held = c.hand.back();
    EXPECT_EQ(int{rig.state().volumes.at(VolumeChannel::Music)}, held);
    EXPECT_EQ(rig.state().motor_pending[1], std::nullopt);
    EXPECT_EQ(int{sim::fader_positions(0)[1]}, held) << "nothing drove the fader away";

    // Unplugged and plugged in again, with working motors: the console gets the hand's level.
    sim::set_motor_step(0, sim::motor_step);
    sim::unplug(0);
    rig.pump();
    rig.tick(8ms);
    ASSERT_FALSE(rig.status().connected);
    sim::replug(0);
    rig.tick(1s);
    ASSERT_TRUE(rig.status().connected);
    for (int i = 0; i < 5; ++i) rig.tick(100ms);
    EXPECT_EQ(int{rig.state().volumes.at(VolumeChannel::Music)}, held);
    EXPECT_EQ(int{sim::fader_positions(0)[1]}, held);
    rig.shutdown(false);
  }
}

TEST(GoXlrWorker, BindingsExecBeforeConnectAndTheDriverLookup) {
  GoXlrRig rig;
  rig.start();
  EXPECT_EQ(rig.exec(DeviceCommand::SetCoughMute{true}),
            ExecResult(std::unexpected(std::string("GoXLR is not connected"))));
  // Bindings before Connect: the file and the status, no note.
  rig.send(GoXlrRequest::SetBindings{hal::default_mute_bindings()});
  EXPECT_EQ(
      testing::read_file(rig.file("buttons.json")),
      "{\n  \"behaviors\": {\n    \"Fader1Mute\": \"Toggle\",\n    \"Fader2Mute\": \"Toggle\",\n"
      "    \"Fader3Mute\": \"Toggle\",\n    \"Fader4Mute\": \"Toggle\",\n"
      "    \"Cough\": \"PushToMute\"\n  }\n}");
  hal::MuteBindings push;
  push.behaviors[PanelButton::Fader1Mute] = hal::ButtonBehaviour::PushToTalk;
  rig.connect();
  rig.send(GoXlrRequest::SetBindings{push});
  EXPECT_EQ(rig.status().bindings, push);
  EXPECT_EQ(rig.status().log.front(), "21:07:44  Button behaviour saved");
  // A folder that cannot hold the file: noted, and the bindings still apply.
  std::filesystem::remove_all(rig.folder.data() / "goxlr");
  testing::write_file(rig.folder.data() / "goxlr", "a file in the folder's place");
  rig.send(GoXlrRequest::SetBindings{hal::default_mute_bindings()});
  EXPECT_TRUE(rig.status().log.front().starts_with("21:07:44  Button behaviour not saved: "));
  EXPECT_EQ(rig.status().bindings, hal::default_mute_bindings());

  // The driver library is looked for again once a second.
  EXPECT_TRUE(rig.status().driver_api);
  os::sim::registry_clear();
  os::sim::clear_entries();
  rig.tick(992ms);
  EXPECT_TRUE(rig.status().driver_api);
  rig.tick(8ms);
  EXPECT_FALSE(rig.status().driver_api);
}

TEST(GoXlrWorker, ShutdownWithLightsOffGivesTheMicRoutesBack) {
  GoXlrRig rig;
  rig.start();
  rig.connect();
  for (auto out : {hal::RouteOutput::ChatMic, hal::RouteOutput::BroadcastMix}) {
    ASSERT_EQ(rig.exec(DeviceCommand::SetRoute{hal::RouteInput::Mic, out, false}), ExecResult{});
  }
  (void)sim::take_frames(0);
  rig.shutdown(true);
  const auto frames = sim::take_frames(0);
  EXPECT_TRUE(sent(frames, goxlr::request::colour_map)) << "the palette before the dark";
  const auto saved = hal::read_saved_state_file(rig.file("state.json"));
  ASSERT_TRUE(saved);
  const auto& mic = saved->state.routing.at(hal::RouteInput::Mic);
  EXPECT_TRUE(mic.contains(hal::RouteOutput::ChatMic));
  EXPECT_TRUE(mic.contains(hal::RouteOutput::BroadcastMix));
  EXPECT_EQ(saved->state.lighting, std::nullopt) << "the palette is lent, never saved";
  const auto lines = rig.event_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "goxlr: Lights off (the computer is going off)");
  EXPECT_EQ(lines[lines.size() - 2], "goxlr: Lighting written");
}

}  // namespace
}  // namespace quorvel::studio
#endif
