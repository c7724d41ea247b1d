// The duplex voice path end to end over the simulated devices: a sine captured from the console's
// "Chat Mic" endpoint reaches the "Chat" render sink through the voice hook, the voice gain, mute
// and the limiter, with one capture source mixed in and a monitor output, in shared and in
// exclusive mode. Linux only: it drives the simulated device set.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "quorvel/engine/duplex.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/engine/sim_devices.hpp"

namespace quorvel::engine {
namespace {

using namespace std::chrono_literals;

struct Level {
  float peak = 0.0f;
  double rms = 0.0;
};

// Peak and RMS of channel `k` over the last `frames` frames that reached a sink.
Level tail_level(const sim::Rendered& r, std::size_t frames, std::uint32_t k = 0) {
  Level l;
  if (r.channels == 0) return l;
  const std::size_t total = r.samples.size() / r.channels;
  const std::size_t first = total > frames ? total - frames : 0;
  for (std::size_t f = first; f < total; ++f) {
    float v = r.samples[f * r.channels + k];
    l.peak = std::max(l.peak, std::fabs(v));
    l.rms += static_cast<double>(v) * v;
  }
  if (total > first) l.rms = std::sqrt(l.rms / static_cast<double>(total - first));
  return l;
}

class DuplexEndToEnd : public ::testing::TestWithParam<StreamMode> {
 protected:
  void SetUp() override {
    sim::use_manual_clock();
    sim::reset(sim::default_device_set());
    auto mic = find_endpoint(Direction::Capture, "Chat Mic");
    auto chat = find_endpoint(Direction::Render, "Chat (TC-HELICON GoXLR)");
    auto source = find_endpoint(Direction::Capture, "Microphone");
    auto speakers = find_endpoint(Direction::Render, "Speakers");
    ASSERT_TRUE(mic && chat && source && speakers);
    mic_ = mic->id;
    chat_ = chat->id;
    source_ = source->id;
    speakers_ = speakers->id;
  }

  // Runs the device clock and returns what reached `id` in the last 100 ms of it.
  Level play(const std::string& id, std::chrono::milliseconds how_long = 300ms) {
    (void)sim::take_rendered(id);
    (void)sim::take_rendered(speakers_);
    EXPECT_TRUE(sim::run_for(how_long));
    last_ = sim::take_rendered(id);
    monitor_ = sim::take_rendered(speakers_);
    return tail_level(last_, 4800);
  }

  std::string mic_, chat_, source_, speakers_;
  sim::Rendered last_, monitor_;
};

TEST_P(DuplexEndToEnd, VoiceReachesTheOutputWithGainMuteLimiterAndASource) {
  const StreamMode mode = GetParam();
  ASSERT_TRUE(sim::set_signal(mic_, {sim::Signal::Kind::Sine, 1000.0, 0.5, {}}));
  ASSERT_TRUE(sim::set_signal(source_, {}));
  WasapiBackend backend{
      StreamConfig{mic_, PeriodPolicy::lowest(), Direction::Capture, false, mode},
      StreamConfig{chat_, PeriodPolicy::lowest(), Direction::Render, false, mode}};
  std::vector<DuplexSource> sources;
  sources.push_back(DuplexSource{
      std::nullopt,
      StreamConfig{source_, PeriodPolicy::lowest(), Direction::Capture, false, StreamMode::Shared},
      std::nullopt, true});
  // The voice hook halves the captured voice.
  auto hook = ProcessHook::from([](float* x, std::size_t n, std::size_t) {
    for (std::size_t i = 0; i < n; ++i) x[i] *= 0.5f;
  });
  StreamWaits waits;
  waits.stop_deadline = 1s;  // one 200 ms wait plus the block in progress, with room to spare
  auto run = Duplex::start(
      backend, 0.0f, false, std::move(hook), std::move(sources),
      StreamConfig{speakers_, PeriodPolicy::lowest(), Direction::Render, false, StreamMode::Shared},
      std::nullopt, waits);
  ASSERT_TRUE(run) << run.error().text();
  DuplexShared& shared = *run->shared();
  EXPECT_EQ(run->input().info().mode, mode);
  EXPECT_EQ(run->output().info().mode, mode);
  if (mode == StreamMode::Exclusive) {
    EXPECT_EQ(run->output().info().format, SampleFormat::I24);
  }
  EXPECT_EQ(shared.voice_gain.load(), 1.0f);
  EXPECT_EQ(shared.monitor_enabled.load(), 1);
  EXPECT_EQ(shared.listen_enabled.load(), 0);
  const auto& in = run->input().info();
  const auto& out = run->output().info();
  EXPECT_EQ(shared.voice_target.load(), in.period_frames + out.period_frames + 48);

  // Voice alone: the hook's half of the 0.5 sine, on both channels; the monitor carries it too.
  Level voice = play(chat_);
  EXPECT_NEAR(voice.peak, 0.25f, 0.005f);
  EXPECT_NEAR(voice.rms, 0.25 / std::sqrt(2.0), 0.005);
  EXPECT_NEAR(tail_level(last_, 4800, 1).peak, 0.25f, 0.005f);
  EXPECT_NEAR(tail_level(monitor_, 4800).peak, 0.25f, 0.005f);

  // The source alone (mono, mixed into both channels), then faded out by its to-mic flag.
  ASSERT_TRUE(sim::set_signal(mic_, {}));
  ASSERT_TRUE(sim::set_signal(source_, {sim::Signal::Kind::Sine, 440.0, 0.25, {}}));
  Level source = play(chat_);
  EXPECT_NEAR(source.peak, 0.25f, 0.005f);
  EXPECT_NEAR(tail_level(last_, 4800, 1).peak, 0.25f, 0.005f);
  EXPECT_GT(take_peaks(shared, 1)[0], 0.2f);
  shared.to_mic[0].store(0);
  EXPECT_EQ(play(chat_).peak, 0.0f);

  // Voice gain of 4 on the halved 0.5 sine: the limiter holds every frame at 0.891.
  ASSERT_TRUE(sim::set_signal(mic_, {sim::Signal::Kind::Sine, 1000.0, 0.5, {}}));
  shared.voice_gain.store(4.0f);
  Level loud = play(chat_);
  EXPECT_LE(loud.peak, 0.8912f);
  EXPECT_GT(loud.peak, 0.85f);

  // Muted: silence out, while the meters and the monitor still show the processed voice.
  (void)take_voice_peaks(shared, 2);
  shared.muted.store(1);
  Level muted = play(chat_);
  EXPECT_EQ(muted.peak, 0.0f);
  auto peaks = take_voice_peaks(shared, 2);
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_NEAR(peaks[0], 0.25f, 0.005f);
  EXPECT_NEAR(tail_level(monitor_, 4800).peak, 0.25f, 0.005f);

  EXPECT_EQ(shared.input_overruns.load(), 0u);
  EXPECT_EQ(shared.monitor_overruns.load(), 0u);
  EXPECT_TRUE(run->input().running());
  EXPECT_TRUE(run->output().running());

  // Stopping joins every stream thread within the stop deadline: none is left running.
  run = std::unexpected(EngineError::thread_gone());
  for (const auto& client : sim::clients()) EXPECT_TRUE(client.released) << client.endpoint_id;
}

INSTANTIATE_TEST_SUITE_P(Modes, DuplexEndToEnd,
                         ::testing::Values(StreamMode::Shared, StreamMode::Exclusive),
                         [](const auto& info) {
                           return std::string(stream_mode_name(info.param));
                         });

class DuplexStart : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::use_manual_clock();
    sim::reset(sim::default_device_set());
  }
  static StreamConfig cfg(const std::string& name, Direction d) {
    auto e = find_endpoint(d, name);
    EXPECT_TRUE(e);
    return StreamConfig{e ? e->id : "", PeriodPolicy::lowest(), d, false, StreamMode::Shared};
  }
};

TEST_F(DuplexStart, AFailingStreamStopsEverythingOpenedBefore) {
  auto mic = cfg("Chat Mic", Direction::Capture);
  auto chat = cfg("Chat (TC-HELICON GoXLR)", Direction::Render);
  sim::inject(sim::Fault{sim::SimCall::Initialize, chat.endpoint_id,
                         static_cast<std::int32_t>(0x8889000A)});
  auto run = Duplex::start(WasapiBackend{mic, chat}, 0.0f, false, std::nullopt, {}, std::nullopt,
                           std::nullopt);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), EngineError::device_in_use());
  for (const auto& client : sim::clients()) EXPECT_TRUE(client.released) << client.endpoint_id;
}

TEST_F(DuplexStart, OnlyEightSourcesAndListenNeedsASource) {
  auto mic = cfg("Chat Mic", Direction::Capture);
  auto chat = cfg("Chat (TC-HELICON GoXLR)", Direction::Render);
  auto game = cfg("Game", Direction::Render);
  auto run =
      Duplex::start(WasapiBackend{mic, chat}, 0.0f, false, std::nullopt, {}, std::nullopt, game);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->listen(), nullptr);
  EXPECT_EQ(run->shared()->listen_enabled.load(), 0);
  run = std::unexpected(EngineError::thread_gone());

  std::vector<DuplexSource> nine;
  for (int i = 0; i < 9; ++i)
    nine.push_back(DuplexSource{std::size_t{0},
                                cfg(i % 2 ? "Stream Mix 1" : "Microphone", Direction::Capture),
                                std::nullopt, i % 3 == 0});
  auto full = Duplex::start(WasapiBackend{mic, chat}, 6.0f, true, std::nullopt, std::move(nine),
                            std::nullopt, game);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->sources().size(), 8u);
  ASSERT_NE(full->listen(), nullptr);
  DuplexShared& shared = *full->shared();
  EXPECT_EQ(shared.listen_enabled.load(), 1);
  EXPECT_EQ(shared.muted.load(), 1);
  EXPECT_NEAR(shared.voice_gain.load(), 1.9953f, 1e-4);
  EXPECT_EQ(shared.to_mic[3].load(), 1);
  EXPECT_EQ(shared.to_mic[4].load(), 0);
  EXPECT_EQ(shared.active[7].load(), 1);
}

// The lag from the microphone to the output is the same on every start: on the hand-stepped
// clock a render period meets the capture of the same instant already delivered, whichever stream
// thread wakes first, so the voice path always primes on the same period.
TEST_F(DuplexStart, TheVoiceLagIsTheSameOnEveryStart) {
  auto mic = cfg("Chat Mic", Direction::Capture);
  auto chat = cfg("Chat (TC-HELICON GoXLR)", Direction::Render);
  std::vector<long> lags;
  for (int run = 0; run < 4; ++run) {
    ASSERT_TRUE(sim::set_signal(mic.endpoint_id, {}));
    auto duplex = Duplex::start(WasapiBackend{mic, chat}, 0.0f, false, std::nullopt, {},
                                std::nullopt, std::nullopt);
    ASSERT_TRUE(duplex) << duplex.error().text();
    ASSERT_TRUE(sim::run_for(50ms));  // primed on silence; the clock stops on a period boundary
    (void)sim::take_rendered(chat.endpoint_id);
    // From the next period on the microphone carries 0, 0.5, 0, -0.5, ...
    ASSERT_TRUE(sim::set_signal(mic.endpoint_id, {sim::Signal::Kind::Sine, 12000.0, 0.5, {}}));
    ASSERT_TRUE(sim::run_for(100ms));
    const auto rendered = sim::take_rendered(chat.endpoint_id);
    ASSERT_GT(rendered.channels, 0u);
    long lag = -1;
    for (std::size_t i = 0; i < rendered.samples.size() && lag < 0; i += rendered.channels)
      if (std::fabs(rendered.samples[i]) > 0.25f) lag = static_cast<long>(i / rendered.channels);
    ASSERT_GT(lag, 0);
    lags.push_back(lag);
  }
  EXPECT_EQ(std::count(lags.begin(), lags.end(), lags.front()), 4)
      << ::testing::PrintToString(lags);
}

}  // namespace
}  // namespace quorvel::engine
#endif
