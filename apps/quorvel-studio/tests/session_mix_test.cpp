// The channel mixes of the graph build on the simulated devices and the simulated console driver:
// which channels are included and opened, serial or in place with their own ASIO pairs, the 48 kHz
// rule, chain plug-ins that do not activate; then whole graphs: a channel through a gain plug-in
// to the mic at chain and mix gain, a bypassed listen channel heard dry, two channels in place on
// their own pairs following the endpoint volume, and a capture that fails. Linux only: it drives
// the simulated device set and driver.
#ifndef _WIN32
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "quorvel/base/base64.hpp"
#include "quorvel/engine/asio_sim.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/engine/sim_devices.hpp"
#include "quorvel/studio/core/event_log.hpp"
#include "quorvel/studio/session/channel_mix.hpp"
#include "quorvel/studio/session/graph_build.hpp"
#include "session_rig.hpp"
#include "test_plugins.hpp"

namespace quorvel::studio {
namespace {

using testing::chat_mic;
using testing::chat_out;
using testing::game_out;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace sim = engine::sim;

const std::string music_out = "Music (TC-HELICON GoXLR)";
const std::string system_out = "System (TC-HELICON GoXLR)";
// Driver output channels of the pairs used here.
constexpr std::int32_t game_l = 2, game_r = 3, chat_l = 4, music_l = 6, music_r = 7;

using testing::plugin_slot;

// Our plug-in with "Drive" and "Wet Level", its dry/wet control at `value`.
RackSlot dry_wet(double value) {
  return plugin_slot("QvtDriveWet", Quick{9, "Wet Level", value, ""});
}
// Our gain plug-in at gain 2 × `value`, its "Gain" as main control (not dry/wet).
RackSlot gain_slot(double value) {
  RackSlot s = plugin_slot("QvtGain", Quick{0, "Gain", value, ""});
  s.state_b64 = base::base64_encode(testing::gain_state_blob(value));
  return s;
}

ChannelMix mix_on(std::string output, std::vector<RackSlot> slots, bool to_mic = false) {
  ChannelMix m;
  m.output = std::move(output);
  m.to_mic = to_mic;
  m.slots = std::move(slots);
  return m;
}

// Every plug-in of the rack's channel mixes, as installed.
std::vector<InstalledPlugin> installed_rows(const StudioRack& rack) {
  std::vector<InstalledPlugin> rows;
  for (const auto& [name, mix] : rack.mixes)
    for (const RackSlot& s : mix.slots)
      rows.push_back(InstalledPlugin{s.path, s.cid, s.name, "", "", ""});
  return rows;
}
InstalledSet installed_of(const StudioRack& rack) {
  return InstalledSet(installed_rows(rack));
}

GraphConfig voice_config() {
  GraphConfig c;
  c.input = chat_mic;
  c.output = chat_out;
  c.focus_on = std::make_shared<std::atomic<bool>>(false);
  c.focus_amount = std::make_shared<engine::AtomicF32>(0.0f);
  return c;
}

engine::AsioRoute console_route() {
  return engine::AsioRoute::make(std::string(sim::goxlr_asio_name),
                                 {"Chat Mic Mix L", "Chat Mic Mix R"}, {"Chat L", "Chat R"});
}

const MixRun* run_named(const std::vector<MixRun>& runs, const std::string& name) {
  for (const MixRun& r : runs)
    if (r.name == name) return &r;
  return nullptr;
}

float tail_peak(const std::vector<float>& samples, std::size_t n) {
  float peak = 0.0f;
  for (std::size_t i = samples.size() > n ? samples.size() - n : 0; i < samples.size(); ++i)
    peak = std::max(peak, std::fabs(samples[i]));
  return peak;
}

std::string endpoint_id(engine::Direction direction, const std::string& name) {
  auto found = engine::find_endpoint(direction, name);
  EXPECT_TRUE(found) << name;
  return found ? found->id : std::string();
}

// Something playing a 1 kHz sine into a render endpoint, as a game or a player would.
std::optional<engine::WasapiStream> play_into(const std::string& name, float amplitude) {
  auto stream = engine::WasapiStream::start(
      shared_stream_config(endpoint_id(engine::Direction::Render, name), engine::Direction::Render),
      engine::StreamCallback::render(
          [amplitude, frame = std::uint64_t{0}](float* out, std::size_t n,
                                                const engine::BlockInfo& info) mutable {
            const std::size_t c = std::max<std::uint64_t>(info.channels, 1);
            for (std::size_t i = 0; i < n; i += c, ++frame) {
              const float s = amplitude * std::sin(2.0f * 3.14159265f * 1000.0f *
                                                   static_cast<float>(frame % 48) / 48000.0f);
              for (std::size_t k = 0; k < c && i + k < n; ++k) out[i + k] = s;
            }
          }));
  EXPECT_TRUE(stream) << name;
  if (!stream) return std::nullopt;
  return std::move(*stream);
}

class SessionMix : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_simulations();
  }
  void TearDown() override {
    sim::set_asio_input(nullptr);
    sim::reset_asio();
    sim::reset(sim::default_device_set());
  }
  std::unique_ptr<SessionServices> services(const StudioRack& rack) {
    GraphServicesOptions o;
    o.installed = [rows = installed_rows(rack)] { return rows; };
    return make_graph_services(std::move(o));
  }
  testing::ScopedDataFolder folder_;
};

// ---- the assembly -------------------------------------------------------------------------------

TEST_F(SessionMix, WhichChannelsOpenAndHowTheyPlay) {
  StudioRack rack;
  rack.mixes["Chat"] = mix_on(chat_out, {});                            // neither slots nor mic
  rack.mixes["Game"] = mix_on(game_out, {dry_wet(0.5)});                // in place, pair 0
  rack.mixes["LineIn"] = mix_on("Nowhere", {dry_wet(0.5)});             // no such endpoint
  rack.mixes["Mic"] = mix_on("Speakers", {}, true);                     // to the mic, no slots
  rack.mixes["Music"] = mix_on(music_out, {dry_wet(0.8), dry_wet(0)});  // in place, pair 1
  rack.mixes["Sample"] = mix_on(chat_out, {dry_wet(0.5)});              // the voice output itself
  rack.mixes["System"] = mix_on(system_out, {dry_wet(0.5), gain_slot(0.5)}, true);  // serial
  const InstalledSet installed = installed_of(rack);

  engine::DuplexBackend backend = console_route();
  ChannelMixes m = assemble_channel_mixes(rack, voice_config(), backend, 48000, installed);
  std::vector<std::string> names;
  for (const MixRun& r : m.runs) names.push_back(r.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Game", "LineIn", "Mic", "Music", "Sample", "System"}));
  EXPECT_EQ(std::get<engine::AsioRoute>(backend).second_outputs,
            (std::vector<std::string>{"Game L", "Game R", "Music L", "Music R"}));
  ASSERT_EQ(m.sources.size(), 4u);

  struct Row {
    const char* name;
    std::optional<std::size_t> source, own_pair;
    bool in_place, to_mic;
    std::optional<std::string> note;
  } rows[] = {
      {"Game", 0, 0, true, false, std::nullopt},
      {"LineIn", std::nullopt, std::nullopt, false, false,
       "audio device not found: Render \"Nowhere\""},
      {"Mic", 1, std::nullopt, false, true, std::nullopt},
      {"Music", 2, 1, true, false, std::nullopt},
      {"Sample", std::nullopt, std::nullopt, false, false,
       "this channel is VESKO DUO's own output"},
      {"System", 3, std::nullopt, false, true, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const MixRun* run = run_named(m.runs, r.name);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->source, r.source);
    EXPECT_EQ(run->in_place, r.in_place);
    EXPECT_EQ(run->note, r.note);
    EXPECT_EQ(run->follower.has_value(), r.in_place);
    EXPECT_EQ(run->instances.size(), rack.mixes.at(r.name).slots.size()) << "loaded either way";
    EXPECT_EQ(run->editors.size(), run->instances.size());
    // Only opened channels have activated chains.
    EXPECT_EQ(run->controls.size(), r.source ? run->instances.size() : 0u);
    if (!r.source) continue;
    const engine::DuplexSource& source = m.sources[*r.source];
    EXPECT_EQ(source.own_pair, r.own_pair);
    EXPECT_EQ(source.to_mic, r.to_mic);
    EXPECT_TRUE(source.stream.loopback);
    EXPECT_EQ(source.stream.direction, engine::Direction::Capture);
    EXPECT_EQ(source.stream.endpoint_id,
              endpoint_id(engine::Direction::Render, rack.mixes.at(r.name).output));
    EXPECT_TRUE(source.hook);
  }
  // Dry/wet slots get the host's level of their stored value; the others none.
  const MixRun& music = *run_named(m.runs, "Music");
  ASSERT_EQ(music.levels.size(), 2u);
  EXPECT_FLOAT_EQ(music.levels[0]->load(), 1.6f);
  EXPECT_EQ(music.levels[1]->load(), 0.0f);
  const MixRun& system = *run_named(m.runs, "System");
  ASSERT_EQ(system.levels.size(), 2u);
  EXPECT_FLOAT_EQ(system.levels[0]->load(), 1.0f);
  EXPECT_EQ(system.levels[1], nullptr);

  // Over WASAPI nothing plays in place.
  engine::DuplexBackend wasapi = engine::WasapiBackend{};
  ChannelMixes w = assemble_channel_mixes(rack, voice_config(), wasapi, 48000, installed);
  for (const MixRun& r : w.runs) EXPECT_FALSE(r.in_place) << r.name;
  for (const engine::DuplexSource& s : w.sources) EXPECT_FALSE(s.own_pair);
  EXPECT_FALSE(w.sources[0].to_mic) << "Game: its own to-mic setting";
}

TEST_F(SessionMix, NotesTheRateRuleAndTheFallbackAndLeavesOutPluginsThatDoNotActivate) {
  StudioRack rack;
  rack.mixes["Game"] = mix_on(game_out, {plugin_slot("QvtNoActivate"), gain_slot(0.25)}, true);
  rack.mixes["Mic"] = mix_on("Speakers", {}, true);
  const InstalledSet installed = installed_of(rack);

  engine::DuplexBackend backend = engine::WasapiBackend{};
  ChannelMixes m = assemble_channel_mixes(rack, voice_config(), backend, 48000, installed);
  const MixRun& game = *run_named(m.runs, "Game");
  ASSERT_TRUE(game.source);
  ASSERT_EQ(game.slots.size(), 2u);
  EXPECT_FALSE(game.slots[0].loaded);
  ASSERT_TRUE(game.load_errors[0]);
  EXPECT_THAT(*game.load_errors[0], HasSubstr("setActive failed"));
  EXPECT_EQ(game.slots[1], (SlotLink{true, 0}));
  EXPECT_EQ(game.instances.size(), 1u);
  EXPECT_EQ(game.controls.size(), 1u);

  // An output at 44.1 kHz: a channel with plug-ins stays closed; one without opens.
  m = assemble_channel_mixes(rack, voice_config(), backend, 44100, installed);
  EXPECT_EQ(run_named(m.runs, "Game")->note,
            "the output runs at 44100 Hz; VESKO DUO Rack currently needs 48000 Hz");
  EXPECT_FALSE(run_named(m.runs, "Game")->source);
  EXPECT_EQ(run_named(m.runs, "Mic")->source, 0u);

  GraphConfig off = voice_config();
  off.mixes_off_note = "could not open: busy";
  m = assemble_channel_mixes(rack, off, backend, 48000, installed);
  EXPECT_TRUE(m.sources.empty());
  for (const MixRun& r : m.runs) EXPECT_EQ(r.note, "could not open: busy") << r.name;
}

// ---- whole graphs -------------------------------------------------------------------------------

TEST_F(SessionMix, AChannelThroughItsChainToTheMicAndABypassedListenChannelHeardDry) {
  sim::use_manual_clock();
  const std::string mic = endpoint_id(engine::Direction::Capture, chat_mic);
  ASSERT_TRUE(sim::set_signal(mic, {}));  // a silent voice
  const std::string speakers = endpoint_id(engine::Direction::Render, "Speakers");
  const std::string voice_out = endpoint_id(engine::Direction::Render, chat_out);
  auto game_player = play_into(game_out, 0.8f);
  auto music_player = play_into(music_out, 0.4f);
  GraphConfig config = voice_config();
  config.listen = "Speakers";
  // Plays the graph of `rack` for a while: the peaks of the voice output and the listen output.
  const auto play = [&](const StudioRack& rack) {
    auto s = services(rack);
    auto graph = s->build_graph(rack, config);
    EXPECT_TRUE(graph) << graph.error().text();
    if (!graph) return std::pair{-1.0f, -1.0f};
    EXPECT_EQ((*graph)->duplex.sources().size(), 1u);
    EXPECT_EQ((*graph)->duplex.shared()->active[0].load(), 1) << "in the listen mix";
    (void)sim::take_rendered(voice_out);
    (void)sim::take_rendered(speakers);
    EXPECT_TRUE(sim::run_for(600ms));
    const std::pair peaks{tail_peak(sim::take_rendered(voice_out).samples, 9600),
                          tail_peak(sim::take_rendered(speakers).samples, 9600)};
    EXPECT_NE((*graph)->duplex.listen(), nullptr);
    s->write_session_report(std::move(*graph), "stop");
    return peaks;
  };

  // Game to the mic: halved by its plug-in, halved again by its mix gain.
  StudioRack to_mic;
  ChannelMix game = mix_on(game_out, {gain_slot(0.25)}, true);
  game.gain_db = -6.0206f;
  to_mic.mixes["Game"] = game;
  const auto [game_voice, game_listen] = play(to_mic);
  EXPECT_NEAR(game_voice, 0.2f, 0.01f);
  EXPECT_NEAR(game_listen, 0.2f, 0.01f) << "every opened channel is also in the listen mix";

  // Music to the listen output only, its one slot bypassed: heard dry.
  StudioRack listen;
  RackSlot bypassed = gain_slot(0.25);
  bypassed.bypass = true;
  listen.mixes["Music"] = mix_on(music_out, {bypassed});
  const auto [music_voice, music_listen] = play(listen);
  EXPECT_LT(music_voice, 0.001f);
  EXPECT_NEAR(music_listen, 0.4f, 0.01f);
}

TEST_F(SessionMix, TwoChannelsPlayInPlaceOnTheirOwnPairsFollowingTheEndpointVolume) {
  sim::use_manual_clock();
  sim::install_goxlr_asio_driver();
  StudioRack rack;
  rack.mixes["Game"] = mix_on(game_out, {dry_wet(0.5)});
  rack.mixes["Music"] = mix_on(music_out, {dry_wet(0.5), dry_wet(0.5)}, true);
  sim::set_volume(endpoint_id(engine::Direction::Render, music_out), -6.0206f, false);
  auto s = services(rack);

  auto game_player = play_into(game_out, 0.2f);
  auto music_player = play_into(music_out, 0.15f);
  auto graph = s->build_graph(rack, voice_config());
  ASSERT_TRUE(graph) << graph.error().text();
  EXPECT_TRUE((*graph)->duplex.output().is_asio());
  for (const MixRun& r : (*graph)->mixes) {
    EXPECT_TRUE(r.in_place) << r.name;
    ASSERT_TRUE(r.follower) << r.name;
    EXPECT_EQ((*graph)->duplex.shared()->source_gains[*r.source].load(), 1.0f) << "unity";
  }
  EXPECT_NEAR((*graph)->mixes[1].follower->level(), 0.5f, 1e-3f);
  for (std::int32_t ch : {game_l, game_r, chat_l, music_l, music_r})
    (void)sim::take_asio_output(ch);
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(sim::run_for(16ms));
    ASSERT_TRUE(sim::run_asio_switches(3));
  }
  // Game: its wet signal at level 1; Music: two wet signals at half its Windows volume.
  EXPECT_NEAR(tail_peak(sim::take_asio_output(game_l), 4800), 0.2f, 0.01f);
  EXPECT_NEAR(tail_peak(sim::take_asio_output(game_r), 4800), 0.2f, 0.01f);
  EXPECT_NEAR(tail_peak(sim::take_asio_output(music_l), 4800), 0.15f, 0.01f);
  EXPECT_NEAR(tail_peak(sim::take_asio_output(music_r), 4800), 0.15f, 0.01f);
  EXPECT_LT(tail_peak(sim::take_asio_output(chat_l), 4800), 0.001f) << "never sent to the mic";
  const std::string events = testing::read_file(event_log_path());
  EXPECT_THAT(events, HasSubstr("Game: filters added on the channel itself (ASIO)"));
  EXPECT_THAT(events, HasSubstr("Music: filters added on the channel itself (ASIO)"));
  s->write_session_report(std::move(*graph), "stop");
}

TEST_F(SessionMix, ACaptureThatFailsStartsTheGraphWithoutMixesAndTheNextRebuildTriesAgain) {
  StudioRack rack;
  rack.mixes["Game"] = mix_on(game_out, {gain_slot(0.5)}, true);
  rack.mixes["Music"] = mix_on(music_out, {}, true);
  rack.mixes["Music"].gain_db = -6.0206f;
  auto s = services(rack);
  sim::Fault fault;
  fault.call = sim::SimCall::Initialize;
  fault.endpoint_id = endpoint_id(engine::Direction::Render, game_out);
  sim::inject(fault);

  auto graph = s->build_graph(rack, voice_config());
  ASSERT_TRUE(graph) << graph.error().text();
  EXPECT_TRUE((*graph)->duplex.sources().empty());
  ASSERT_EQ((*graph)->mixes.size(), 2u);
  for (const MixRun& r : (*graph)->mixes) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(r.source);
    ASSERT_TRUE(r.note);
    EXPECT_THAT(*r.note, HasSubstr("could not open: WASAPI: "));
  }
  EXPECT_FALSE((*graph)->config.mixes_off_note);

  sim::clear_faults();
  GraphConfig kept = (*graph)->config;
  s->write_session_report(std::move(*graph), "rack changed");
  kept.muted_channels = {"Game"};
  auto again = s->build_graph(rack, kept);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->duplex.sources().size(), 2u);
  for (const MixRun& r : (*again)->mixes) EXPECT_FALSE(r.note) << r.name;
  // The mixes' gains: a muted channel is silent, the others play at their stored gain.
  const engine::DuplexShared& shared = *(*again)->duplex.shared();
  EXPECT_EQ(shared.source_gains[0].load(), 0.0f);
  EXPECT_NEAR(shared.source_gains[1].load(), 0.5f, 1e-4f);
  s->write_session_report(std::move(*again), "stop");
}

}  // namespace
}  // namespace quorvel::studio
#endif
