// The duplex voice path over the simulated console ASIO driver: the voice comes in on the "Chat Mic
// Mix" pair and leaves on the "Chat" pair through the voice hook, a capture source of the simulated
// WASAPI devices plays on its own pair of second outputs (or is mixed into the voice when the route
// lacks that pair), and the sixteen console channels are metered into the route's levels.
// Linux only: it drives the simulated driver and device set.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "quorvel/base/clock.hpp"
#include "quorvel/base/testing/fake_clock.hpp"
#include "quorvel/engine/asio_sim.hpp"
#include "quorvel/engine/duplex.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/engine/sim_devices.hpp"

namespace quorvel::engine {
namespace {

using namespace std::chrono_literals;

// The driver's output channel indexes of the pairs used here.
constexpr std::int32_t chat_l = 4, chat_r = 5, music_l = 6, music_r = 7;

float peak_of_tail(const std::vector<float>& samples, std::size_t frames) {
  float peak = 0.0f;
  const std::size_t first = samples.size() > frames ? samples.size() - frames : 0;
  for (std::size_t i = first; i < samples.size(); ++i) peak = std::max(peak, std::fabs(samples[i]));
  return peak;
}

class DuplexAsio : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset_asio();
    // Voice: a 1 kHz sine at 0.5 on the left and 0.25 on the right; "GoXLR-Game L" holds -0.75 and
    // "GoXLR-Line In R" 0.1.
    sim::set_asio_input([](std::int32_t channel, std::uint64_t frame) {
      const float s = std::sin(2.0f * std::numbers::pi_v<float> * 1000.0f *
                               static_cast<float>(frame) / 48000.0f);
      switch (channel) {
        case 18:
          return 0.5f * s;  // Chat Mic Mix L
        case 19:
          return 0.25f * s;  // Chat Mic Mix R
        case 8:
          return -0.75f;  // GoXLR-Game L
        case 3:
          return 0.1f;  // GoXLR-Line In R
        default:
          return 0.0f;
      }
    });

    sim::use_manual_clock();
    sim::reset(sim::default_device_set());
    auto stream_mix = find_endpoint(Direction::Capture, "Stream Mix 1");
    ASSERT_TRUE(stream_mix);
    source_ = stream_mix->id;
    ASSERT_TRUE(sim::set_signal(source_, {sim::Signal::Kind::Sine, 440.0, 0.4, {}}));
  }
  void TearDown() override {
    sim::set_asio_input(nullptr);
    EXPECT_EQ(sim::asio_counts().live, 0u);
    EXPECT_EQ(sim::asio_apartments(), 0);
  }

  AsioRoute route(std::vector<std::string> second_outputs) const {
    auto r = AsioRoute::make(std::string(sim::goxlr_asio_name),
                             {"Chat Mic Mix L", "Chat Mic Mix R"}, {"Chat L", "Chat R"});
    r.second_outputs = std::move(second_outputs);
    r.extra_inputs = sim::goxlr_console_channels();
    r.levels = std::make_shared<AsioLevels>(r.extra_inputs.size());
    return r;
  }
  // One source on "Stream Mix 1", mixed into the voice unless it plays on its own pair.
  std::vector<DuplexSource> source(std::size_t own_pair) const {
    std::vector<DuplexSource> list;
    list.push_back(DuplexSource{own_pair,
                                StreamConfig{source_, PeriodPolicy::lowest(), Direction::Capture,
                                             false, StreamMode::Shared},
                                std::nullopt, true});
    return list;
  }
  // About one second: 16 ms of the device clock, then the three 256-frame buffer switches of it.
  static void play() {
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(sim::run_for(16ms));
      ASSERT_TRUE(sim::run_asio_switches(3));
    }
  }

  std::string source_;
};

TEST_F(DuplexAsio, VoicePairToOutputPairWithASecondOutputAndMeteredInputs) {
  auto r = route({"Music L", "Music R"});
  auto levels = r.levels;
  auto hook = ProcessHook::from([](float* x, std::size_t n, std::size_t) {
    for (std::size_t i = 0; i < n; ++i) x[i] *= 0.5f;
  });
  // The test drives every buffer switch itself: the supervisor's clock stands still, so a loaded
  // machine's long pause between two switches never reads as a silent driver.
  base::FakeClock clock;
  StreamWaits waits;
  waits.clock = &clock;
  auto run = Duplex::start(std::move(r), 0.0f, false, std::move(hook), source(0), std::nullopt,
                           std::nullopt, waits);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_TRUE(run->input().is_asio());
  EXPECT_TRUE(run->output().is_asio());
  EXPECT_EQ(run->output().info().label, "asio:GoXLR ASIO Driver");
  EXPECT_EQ(run->input().info().channels, 2u);
  EXPECT_EQ(run->rate(), 48000u);
  EXPECT_EQ(run->shared()->voice_target.load(), 256u + 32u);
  ASSERT_EQ(run->sources().size(), 1u);

  play();
  const auto voice_l = sim::take_asio_output(chat_l);
  const auto voice_r = sim::take_asio_output(chat_r);
  const auto second_l = sim::take_asio_output(music_l);
  const auto second_r = sim::take_asio_output(music_r);
  ASSERT_EQ(voice_l.size(), 180u * 256u);
  // The halved voice alone: the source plays on its own pair, not in the voice.
  EXPECT_NEAR(peak_of_tail(voice_l, 4800), 0.25f, 0.01f);
  EXPECT_NEAR(peak_of_tail(voice_r, 4800), 0.125f, 0.01f);
  EXPECT_NEAR(peak_of_tail(second_l, 4800), 0.4f, 0.01f);
  EXPECT_NEAR(peak_of_tail(second_r, 4800), 0.4f, 0.01f);

  DuplexShared& shared = *run->shared();
  auto voice_peaks = take_voice_peaks(shared, 2);
  EXPECT_NEAR(voice_peaks[0], 0.25f, 0.01f);
  EXPECT_NEAR(take_peaks(shared, 1)[0], 0.4f, 0.01f);
  EXPECT_EQ(shared.input_overruns.load(), 0u);

  auto level = [&](std::size_t i) { return std::bit_cast<float>((*levels)[i].load()); };
  EXPECT_NEAR(level(8), 0.75f, 1e-6);  // GoXLR-Game L
  EXPECT_NEAR(level(3), 0.1f, 1e-6);   // GoXLR-Line In R
  EXPECT_EQ(level(0), 0.0f);

  run = std::unexpected(EngineError::thread_gone());  // drops the run: the driver is released
  EXPECT_EQ(sim::asio_counts().live, 0u);
  // The process-wide ASIO slot is free again.
  auto again = Duplex::start(route({}), 0.0f, false, std::nullopt, {}, std::nullopt, std::nullopt);
  EXPECT_TRUE(again) << again.error().text();
}

TEST_F(DuplexAsio, AnOwnPairNeedsBothOfItsSecondOutputs) {
  // Pair 1 needs outputs 2 and 3; with three second outputs the source is mixed into the voice.
  auto run = Duplex::start(route({"Music L", "Music R", "System L"}), 0.0f, false, std::nullopt,
                           source(1), std::nullopt, std::nullopt);
  ASSERT_TRUE(run) << run.error().text();
  play();
  // Voice 0.5 and source 0.4 at 0 dB (no limiter): more than the voice alone, at most their sum.
  const float mixed = peak_of_tail(sim::take_asio_output(chat_l), 4800);
  EXPECT_GT(mixed, 0.75f);
  EXPECT_LE(mixed, 0.9f + 1e-3f);
  EXPECT_EQ(peak_of_tail(sim::take_asio_output(music_l), 4800), 0.0f);
  EXPECT_EQ(peak_of_tail(sim::take_asio_output(0), 4800), 0.0f);  // "System L"
}

TEST_F(DuplexAsio, StartFailuresLeaveNothingRunning) {
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { sim::registry_clear(); }, "ASIO: ASIO driver \"GoXLR ASIO Driver\" is not installed"},
      {[] {
         auto c = sim::goxlr_asio_config();
         c.sample_rate = std::nan("");
         sim::set_asio_config(c);
       },
       "ASIO: driver sample rate nan is not usable"},
      {[] {
         auto c = sim::goxlr_asio_config();
         c.outputs[4].name = "Renamed";
         sim::set_asio_config(c);
       },
       "ASIO: output channel \"Chat L\" not found"},
  };
  for (const auto& [change, text] : cases) {
    sim::reset_asio();
    change();
    auto run =
        Duplex::start(route({}), 0.0f, false, std::nullopt, source(0), std::nullopt, std::nullopt);
    ASSERT_FALSE(run) << text;
    EXPECT_EQ(run.error().text(), text);
    EXPECT_EQ(sim::asio_counts().live, 0u) << text;
    for (const auto& client : sim::clients()) EXPECT_TRUE(client.released) << text;
  }
}

}  // namespace
}  // namespace quorvel::engine
#endif
