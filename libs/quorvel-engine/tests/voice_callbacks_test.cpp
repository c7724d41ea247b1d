/*
 * Drives the render, capture, monitor, listen and second-output callbacks on one thread with
 * constant-valued blocks, then checks the samples, ring fills, meters and counters they leave
 * behind. Most render tests build a rig, set atomics in its shared state, prefill the inputs, step
 * one block at a time and drain the side rings. Control values go in through the shared state and
 * peaks and counters come back through it, so a setting has to be stored before the step that
 * should show it. The copy callbacks are tested directly on their own rings, with a resampler
 * between the ring and the callback. Inputs are mostly binary fractions, so exact comparison works
 * where no resampling correction or limiting changes the value.
 */
#include "quorvel/engine/voice_callbacks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tests/voice_rig.hpp"

namespace quorvel::engine {
namespace {

using test::RigOptions;
using test::SourceSetup;
using test::VoiceRig;

// Blocks are interleaved, so a stereo block holds 2 * S = 96 samples and a mono one 48.
constexpr std::size_t S = 48;  // frames per test block

// Starts from 0, so an empty block gives 0. A NaN is skipped, because std::max keeps its first
// argument when the comparison is false; finiteness therefore needs its own check.
float peak(const std::vector<float>& v) {
  float p = 0.0f;
  for (float x : v) p = std::max(p, std::fabs(x));
  return p;
}

// Compares exactly and is true for an empty vector, which is why several tests check the drained
// size first. A NaN makes it false.
bool all_equal(const std::vector<float>& v, float value) {
  return std::all_of(v.begin(), v.end(), [&](float x) { return x == value; });
}

// Built with push_back because a braced vector would copy the setup from its initializer list,
// while here the setup and the hook in it are moved.
std::vector<SourceSetup> one_source(SourceSetup setup) {
  std::vector<SourceSetup> v;
  v.push_back(std::move(setup));
  return v;
}

// The factor is captured by value, so the hook can outlive this call. The length is in samples
// across all channels, so one flat loop covers an interleaved block.
ProcessHook times(float factor) {
  return ProcessHook::from([factor](float* s, std::size_t n, std::size_t) {
    for (std::size_t i = 0; i < n; ++i) s[i] *= factor;
  });
}

// The order shows in the numbers: 0.25 in, times the input gain 0.5 is 0.125, times the hook's 3
// is 0.375, and the output, the meters and the monitor all carry that value.
TEST(VoiceRender, InputGainThenHookThenMetersAndMonitor) {
  // Declared before the rig because the hook writes to them by reference and must not outlive
  // them.
  std::size_t hook_len = 0;
  std::size_t hook_channels = 0;
  VoiceRig rig({.monitor = true}, {},
               ProcessHook::from([&](float* s, std::size_t n, std::size_t c) {
                 hook_len = n;
                 hook_channels = c;
                 for (std::size_t i = 0; i < n; ++i) s[i] *= 3.0f;
               }));
  rig.shared->input_gain.store(0.5f);
  rig.prefill(0.25f, {}, S);
  const auto out = rig.step(S, 0.25f, {});
  EXPECT_TRUE(all_equal(out, 0.375f));
  // The hook is told the sample count, 96 here, and not the 48 frames.
  EXPECT_EQ(hook_len, 2 * S);
  EXPECT_EQ(hook_channels, 2u);
  EXPECT_EQ(take_voice_peaks(*rig.shared, 2), (std::vector<float>{0.375f, 0.375f}));
  EXPECT_EQ(rig.drain(*rig.monitor_out), out);
}

// Muting acts after the point where the meters and the monitor take the voice: both show 0.25 * 2
// = 0.5 while the device gets zeros. Clearing the flag restores the full level in the very next
// block, with no ramp.
TEST(VoiceRender, MutedOutputIsSilentWhileMetersAndMonitorShowTheVoice) {
  VoiceRig rig({.monitor = true, .muted = true}, {}, times(2.0f));
  rig.prefill(0.25f, {}, S);
  const auto out = rig.step(S, 0.25f, {});
  EXPECT_TRUE(all_equal(out, 0.0f));
  EXPECT_EQ(take_voice_peaks(*rig.shared, 2), (std::vector<float>{0.5f, 0.5f}));
  const auto monitor = rig.drain(*rig.monitor_out);
  EXPECT_EQ(monitor.size(), 2 * S);
  EXPECT_TRUE(all_equal(monitor, 0.5f));
  rig.shared->muted.store(0);
  EXPECT_TRUE(all_equal(rig.step(S, 0.25f, {}), 0.5f));
}

TEST(VoiceRender, MonitorCarriesNeitherSourcesNorVoiceGain) {
  VoiceRig rig({.monitor = true, .voice_gain_db = -6.0f}, one_source({}));
  rig.prefill(0.25f, {0.125f}, S);
  const auto out = rig.step(S, 0.25f, {0.125f});
  // The voice gain applies to the sum of voice and source, about 0.375 * 0.501 = 0.188. The
  // product is rounded, hence the tolerant comparison; the monitor below stays at exactly 0.25.
  EXPECT_FLOAT_EQ(out[0], (0.25f + 0.125f) * gain_from_db(-6.0f));
  EXPECT_TRUE(all_equal(rig.drain(*rig.monitor_out), 0.25f));
}

TEST(VoiceRender, UnityVoiceGainPassesHookOutputAboveFullScaleUnlimited) {
  VoiceRig rig(
      {.voice_gain_db = 0.0f}, {},
      ProcessHook::from([](float* s, std::size_t n, std::size_t) { std::fill_n(s, n, 1.7f); }));
  // 0 dB has to convert to exactly 1.0, since the limiter comes in when the gain is above 1. A
  // result a hair higher would pull the 1.7 down.
  EXPECT_EQ(rig.shared->voice_gain.load(), 1.0f);
  rig.prefill(0.1f, {}, S);
  EXPECT_TRUE(all_equal(rig.step(S, 0.1f, {}), 1.7f));
}

// An input of 1.0 at a gain of about 2 needs a limiter gain of 0.891 / 2, about 0.4455, to stay at
// the ceiling. The lower bound on the last sample catches a limiter that turns the signal down
// further than that.
TEST(VoiceRender, VoiceGainAboveOneIsLimitedAndRecoversWithTheRelease) {
  VoiceRig rig({.voice_gain_db = 6.0206f});  // about 2.0
  rig.prefill(1.0f, {}, S);
  for (int block = 0; block < 5; ++block) {
    const auto out = rig.step(S, 1.0f, {});
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_LE(std::fabs(out[i]), 0.891f) << block;
    EXPECT_GT(out.back(), 0.89f);
  }
  const float g0 = rig.callback->limiter_gain();
  EXPECT_NEAR(g0, 0.891f / rig.shared->voice_gain.load(), 1e-6);
  // Silence (once the ring's backlog of loud frames has played): the gain climbs back towards 1
  // by the release, one step per frame.
  for (int block = 0; block < 5; ++block) rig.step(S, 0.0f, {});
  // Measured after five quiet blocks rather than at once, because loud frames still in the ring
  // would hold the gain down and spoil the starting point of the formula below.
  const double ga = rig.callback->limiter_gain();
  EXPECT_GT(ga, g0);
  const double r = Limiter::release_coefficient(48000);
  for (int block = 0; block < 150; ++block) rig.step(S, 0.0f, {});
  // Each frame removes the fraction r of the distance to 1, so after n frames (1 - r)^n of it is
  // left. The count is 150 * 48 = 7200 frames; counting stereo samples would double the exponent.
  const double expected = 1.0 - (1.0 - ga) * std::pow(1.0 - r, 150.0 * S);
  EXPECT_NEAR(rig.callback->limiter_gain(), expected, 1e-4);
}

// Voice and input gains from any decibels: the output is finite, never NaN or an infinity, and
// limited whenever the voice gain amplifies. (The conversion alone overflows to infinity from
// about 770.6 dB, and the limiter then multiplied infinity by 0.) A voice gain of 1 or less leaves
// the voice unlimited, however loud the input gain made it.
TEST(VoiceRender, GainsFromAnyDecibelsGiveALimitedFiniteOutput) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float voice_db;
    float input_db;
  };
  // Covers each gain alone, both together, infinities of either sign and NaN. The last case pairs
  // a tiny voice gain with a huge input gain, so the voice is loud before a stage that does not
  // limit.
  const Case cases[] = {{771.0f, 0.0f}, {inf, 0.0f},      {0.0f, 800.0f}, {200.0f, 200.0f},
                        {inf, inf},     {1e30f, 1e30f},   {-inf, 0.0f},   {nan, 0.0f},
                        {0.0f, nan},    {-800.0f, 800.0f}};
  for (const Case& c : cases) {
    VoiceRig rig({.voice_gain_db = c.voice_db});
    rig.shared->input_gain.store(gain_from_db(c.input_db));
    // Read from the stored gain and not from the decibels, so the test does not assume what NaN or
    // an infinity converts to.
    const bool limited = rig.shared->voice_gain.load() > 1.0f;
    rig.prefill(0.5f, {}, S);
    for (int block = 0; block < 3; ++block) {
      const auto out = rig.step(S, 0.5f, {});
      for (float v : out) {
        ASSERT_TRUE(std::isfinite(v)) << c.voice_db << " / " << c.input_db;
        if (limited) {
          ASSERT_LE(std::fabs(v), 0.891f) << c.voice_db << " / " << c.input_db;
        }
      }
    }
    const auto peaks = take_voice_peaks(*rig.shared, 2);
    for (float p : peaks) EXPECT_TRUE(std::isfinite(p)) << c.voice_db << " / " << c.input_db;
    // A zero count shows that the output was finite by itself, and not because the guard had
    // silenced bad samples.
    EXPECT_EQ(rig.shared->non_finite_blocks.load(), 0u) << "finite gains need no guard";
  }
}

// A hook that writes NaN and infinities: those samples are silent on every output that plays
// them, each such block is counted once, and the meters show the finite samples only.
TEST(VoiceRender, SamplesThatAreNotFiniteNeverReachAnOutput) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto poison = [=](float* s, std::size_t n, std::size_t) {
    // In stereo this alternates whole frames: samples 0 and 1 are NaN and minus infinity, samples
    // 2 and 3 are 0.25. Each channel thus has good samples for its meter to find.
    for (std::size_t i = 0; i < n; ++i) s[i] = i % 4 == 0 ? nan : i % 4 == 1 ? -inf : 0.25f;
  };
  for (const float voice_db : {0.0f, 6.0f}) {  // without and with the limiter
    SourceSetup setup;
    // On its own pair the source stays out of the voice, so its bad samples go through a separate
    // block with a guard count of its own.
    setup.own_pair = 0;
    setup.hook = ProcessHook::from(poison);
    VoiceRig rig({.second_outputs = 2, .monitor = true, .voice_gain_db = voice_db},
                 one_source(std::move(setup)), ProcessHook::from(poison));
    rig.prefill(0.5f, {0.5f}, S);
    const auto out = rig.step(S, 0.5f, {0.5f});
    // At 0 dB the surviving value is known exactly. With gain, the first good sample becomes the
    // reference for the others, and the check below fails if an infinity drove the limiter's gain
    // towards 0.
    const float kept = voice_db == 0.0f ? 0.25f : out[2];
    EXPECT_GT(kept, 0.24f);
    for (std::size_t i = 0; i < out.size(); ++i)
      ASSERT_EQ(out[i], i % 4 < 2 ? 0.0f : kept) << voice_db << " " << i;
    const auto second = rig.drain(*rig.second_out);
    ASSERT_EQ(second.size(), 2 * S);
    for (float v : second) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(rig.shared->non_finite_blocks.load(), 2u) << "the voice block and the pair's block";
    EXPECT_EQ(take_voice_peaks(*rig.shared, 2), (std::vector<float>{0.25f, 0.25f}));
    EXPECT_EQ(take_peaks(*rig.shared, 1), (std::vector<float>{0.25f}));
    // The monitor's copy is taken before the guard; its own callback guards it (below).
  }
}

// 0.8 * 0.5 is 0.4, and the hook flips it to -0.4. The meter reports the magnitude after the
// source gain.
TEST(VoiceRender, SourceGainHookAndPeak) {
  SourceSetup setup;
  setup.hook = times(-1.0f);
  VoiceRig rig({}, one_source(std::move(setup)));
  rig.shared->source_gains[0].store(0.5f);
  rig.prefill(0.0f, {0.8f}, S);
  const auto out = rig.step(S, 0.0f, {0.8f});
  EXPECT_TRUE(all_equal(out, -0.4f));
  // Asking for three peaks with one source gives zeros for the rest. Taking a peak also resets it,
  // so the second call finds 0.
  EXPECT_EQ(take_peaks(*rig.shared, 3), (std::vector<float>{0.4f, 0.0f, 0.0f}));
  EXPECT_EQ(take_peaks(*rig.shared, 1), (std::vector<float>{0.0f}));
}

// One block is exactly as long as the fade, so each ramp starts and ends on a block edge. Frame f
// gets (f + 1) / 480: frame 0 about 0.002, frame 239 one half, frame 479 the full level.
TEST(VoiceRender, SourceFadesInAndOutOverFourHundredEightyFrames) {
  constexpr std::size_t block = 480;
  SourceSetup setup;
  setup.to_mic = false;
  VoiceRig rig({.voice_target = 600}, one_source(std::move(setup)));
  rig.prefill(0.0f, {1.0f}, block);
  EXPECT_TRUE(all_equal(rig.step(block, 0.0f, {1.0f}), 0.0f));  // faded out: nothing mixed

  rig.shared->to_mic[0].store(1);
  auto out = rig.step(block, 0.0f, {1.0f});
  for (std::size_t f = 0; f < block; ++f) {
    ASSERT_NEAR(out[2 * f], static_cast<float>(f + 1) / 480.0f, 1e-5) << f;
    // Both channels of a frame share one fade step; stepping per sample would finish the ramp in
    // half the time.
    ASSERT_EQ(out[2 * f], out[2 * f + 1]);
  }
  // The ramp may be off by rounding, but its end must be exactly 1, or the next block would not
  // pass the source unchanged. The same holds for 0 after the fade out.
  EXPECT_EQ(rig.callback->sources()[0].fade, 1.0f);
  EXPECT_TRUE(all_equal(rig.step(block, 0.0f, {1.0f}), 1.0f));

  rig.shared->to_mic[0].store(0);
  out = rig.step(block, 0.0f, {1.0f});
  for (std::size_t f = 0; f < block; ++f) {
    ASSERT_NEAR(out[2 * f], 1.0f - static_cast<float>(f + 1) / 480.0f, 1e-5) << f;
  }
  EXPECT_EQ(rig.callback->sources()[0].fade, 0.0f);
  EXPECT_TRUE(all_equal(rig.step(block, 0.0f, {1.0f}), 0.0f));
}

// The voice gets both sources, 0.25 + 0.125 = 0.375. The listen mix gets source 1 alone, 0.125 *
// 0.5 = 0.0625, and the listen gain leaves the voice untouched.
TEST(VoiceRender, InactiveSourceSkipsTheListenMixButStillReachesTheVoice) {
  VoiceRig rig({.listen = true}, [] {
    std::vector<SourceSetup> v(2);
    return v;
  }());
  rig.shared->active[0].store(0);
  rig.shared->listen_gain.store(0.5f);
  rig.prefill(0.0f, {0.25f, 0.125f}, S);
  const auto out = rig.step(S, 0.0f, {0.25f, 0.125f});
  EXPECT_TRUE(all_equal(out, 0.375f));
  const auto listen = rig.drain(*rig.listen_out);
  EXPECT_EQ(listen.size(), 2 * S);
  EXPECT_TRUE(all_equal(listen, 0.0625f));  // only source 1, at the listen gain
}

// The second output keeps its own width whatever the voice's channel count: 48 frames on two
// outputs make 96 samples, with the source's value on both sides.
TEST(VoiceRender, MonoOutputSourceOnItsOwnPairFeedsBothOutputsOfThePair) {
  SourceSetup setup;
  setup.own_pair = 0;
  VoiceRig rig({.out_channels = 1, .voice_channels = 1, .second_outputs = 2, .listen = true},
               one_source(std::move(setup)));
  rig.prefill(0.5f, {0.25f}, S);
  const auto out = rig.step(S, 0.5f, {0.25f});
  EXPECT_TRUE(all_equal(out, 0.5f));  // not mixed into the voice
  const auto second = rig.drain(*rig.second_out);
  EXPECT_EQ(second.size(), 2 * S);
  EXPECT_TRUE(all_equal(second, 0.25f));
  EXPECT_TRUE(all_equal(rig.drain(*rig.listen_out), 0.0f));  // nor into the listen mix
}

struct PairCase {
  // Becomes the suffix of the test's name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  const char* name;
  std::size_t second_outputs;
  bool on_pair;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PairCase; otherwise a failure would print the raw bytes of the struct.
void PrintTo(const PairCase& c, std::ostream* os) {
  *os << c.name;
}

class OwnPair : public testing::TestWithParam<PairCase> {};

// Own pair 1 needs outputs 2 and 3: with three second outputs it does not fit and the source is
// mixed into the voice instead.
TEST_P(OwnPair, PlaysOnThePairOnlyWhenItFits) {
  const PairCase& pc = GetParam();
  SourceSetup setup;
  setup.own_pair = 1;
  setup.channels = 2;
  VoiceRig rig({.second_outputs = pc.second_outputs}, one_source(std::move(setup)));
  rig.prefill(0.0f, {0.25f}, S);
  const auto out = rig.step(S, 0.0f, {0.25f});
  const auto second = rig.drain(*rig.second_out);
  const std::size_t w = pc.second_outputs;
  // The ring gets a full-width block even when no source plays on it, so the second output stays
  // in step with the voice.
  ASSERT_EQ(second.size(), S * w);
  if (pc.on_pair) {
    EXPECT_TRUE(all_equal(out, 0.0f));
    for (std::size_t f = 0; f < S; ++f) {
      for (std::size_t j = 0; j < w; ++j) {
        // Samples are interleaved by the full width: with four outputs, output 2 of frame 1 is at
        // 1 * 4 + 2 = 6. Outputs 0 and 1 must be written as silence.
        ASSERT_EQ(second[f * w + j], (j == 2 || j == 3) ? 0.25f : 0.0f) << f << " " << j;
      }
    }
  } else {
    EXPECT_TRUE(all_equal(out, 0.25f));
    EXPECT_TRUE(all_equal(second, 0.0f));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnPair,
                         testing::Values(PairCase{"ThreeOutputs", 3, false},
                                         PairCase{"FourOutputs", 4, true}),
                         [](const auto& info) { return info.param.name; });

TEST(VoiceRender, WithoutSecondOutputsTheSecondRingGetsNothing) {
  SourceSetup setup;
  setup.own_pair = 0;
  VoiceRig rig({.second_outputs = 0}, one_source(std::move(setup)));
  rig.prefill(0.0f, {0.25f}, S);
  EXPECT_TRUE(all_equal(rig.step(S, 0.0f, {0.25f}), 0.25f));
  EXPECT_EQ(rig.second_out->fill(), 0u);
}

// Two blocks leave 200 - 192 = 8 samples free. The third is dropped whole, since a partial write
// would bring the fill to 200.
TEST(VoiceRender, FullMonitorRingCountsFullListenRingDropsSilently) {
  VoiceRig rig({.monitor = true, .listen = true, .monitor_ring = 200, .listen_ring = 200},
               one_source({}));
  rig.prefill(0.1f, {0.1f}, S);
  for (int i = 0; i < 3; ++i) rig.step(S, 0.1f, {0.1f});  // 96 samples a block: the third won't fit
  EXPECT_EQ(rig.shared->monitor_overruns.load(), 1u);
  EXPECT_EQ(rig.shared->input_overruns.load(), 0u);
  EXPECT_EQ(rig.monitor_out->fill(), 192u);
  EXPECT_EQ(rig.listen_out->fill(), 192u);
}

TEST(VoiceRender, PublishesFillDriftAndCounters) {
  VoiceRig rig({.voice_target = 64}, one_source({}));
  rig.prefill(0.1f, {0.1f}, S);
  rig.step(S, 0.1f, {0.1f});
  rig.step(S, 0.1f, {0.1f});
  const Resampler& voice = rig.callback->voice_resampler();
  // Capacity less free space is the number of samples waiting; halving it gives stereo frames, the
  // unit in which the fill is published.
  EXPECT_EQ(rig.shared->voice_fill.load(),
            (rig.voice_in->capacity() - rig.voice_in->free_space()) / 2);
  EXPECT_GT(rig.shared->voice_fill.load(), 0u);
  EXPECT_NE(voice.correction(), 0.0);
  // Parts per billion, cut towards zero by the cast. The factors are multiplied in two steps, and
  // folding them into one could round differently and miss by one. A correction of 0.00005 comes
  // out at about 50,000.
  EXPECT_EQ(rig.shared->drift_ppb.load(),
            static_cast<std::int64_t>(voice.correction() * 1'000'000.0 * 1'000.0));
  // Starve both until each has run dry: one underrun each, published.
  for (int i = 0; i < 8; ++i) rig.render(S);
  // An underrun counts running dry, not each block missed afterwards: the eight renders ask for
  // 384 frames and still leave each count at 1.
  EXPECT_EQ(rig.shared->voice_underruns.load(), 1u);
  EXPECT_EQ(rig.shared->source_underruns.load(), 1u);
  EXPECT_EQ(rig.shared->voice_fill.load(), 0u);
  // A flood: one resync.
  rig.feed_voice(0.1f, 64);
  rig.render(S);
  rig.feed_voice(0.1f, 10'000);
  rig.render(S);
  EXPECT_EQ(rig.shared->voice_resyncs.load(), 1u);
}

// The first block takes 8 of the 10 places. The second, 4 samples, does not fit in the remaining 2
// and is dropped whole, so the fill stays at 8 and the count rises by one per block, not per
// sample.
TEST(CaptureCallback, PushesWholeBlocksAndCountsDrops) {
  auto shared = std::make_shared<DuplexShared>(0.0f, false);
  auto [producer, consumer] = Ring::create(10);
  auto callback = StreamCallback::capture(CaptureCallback(std::move(producer), shared));
  EXPECT_EQ(callback.kind(), StreamCallback::Kind::Capture);
  const std::vector<float> block(8, 0.5f);
  callback.on_capture(block.data(), block.size(), BlockInfo{});
  callback.on_capture(block.data(), 4, BlockInfo{});
  EXPECT_EQ(shared->input_overruns.load(), 1u);
  EXPECT_EQ(consumer.fill(), 8u);
}

// The callback writes the three samples it finds and touches nothing after them. The zeros in the
// rest are the ones the block was created with, so silence there depends on the caller clearing
// the buffer.
TEST(SecondOutputCallback, PopsWhatThereIsAndLeavesTheRest) {
  auto [producer, consumer] = Ring::create(16);
  ASSERT_TRUE(producer.push(std::vector<float>{1, 2, 3}));
  SecondOutputCallback callback(std::move(consumer));
  std::vector<float> block(6, 0.0f);
  callback(block.data(), block.size(), 2);
  EXPECT_EQ(block, (std::vector<float>{1, 2, 3, 0, 0, 0}));
}

TEST(CopyCallback, TheMonitorAppliesTheMonitorGainAndLimits) {
  auto shared = std::make_shared<DuplexShared>(0.0f, false);
  auto [producer, consumer] = Ring::create(voice_ring_samples);
  const std::uint32_t base = 48;
  CopyCallback callback(monitor_output, shared,
                        *Resampler::create(std::move(consumer), 2, 48000.0, 2 * base + 96), base,
                        Limiter::release_coefficient(48000));
  auto render = StreamCallback::render(std::move(callback));
  BlockInfo info;
  info.channels = 2;
  std::vector<float> out(2 * S);
  // 48 + 48 + 48 + 48 = 192 frames, equal to the 2 * 48 + 96 passed to the resampler, and doubled
  // for the two channels.
  ASSERT_TRUE(producer.push(std::vector<float>(2 * (S + base + 48 + S), 0.5f)));
  shared->monitor_gain.store(0.5f);
  render.on_render(out.data(), out.size(), info);
  EXPECT_TRUE(all_equal(out, 0.25f));
  ASSERT_TRUE(producer.push(std::vector<float>(2 * S, 0.5f)));
  // 0.5 * 4 = 2.0 is over the ceiling, so the limiter has to bring it to about 0.891. The gain is
  // read at render time, so storing it between blocks is enough.
  shared->monitor_gain.store(4.0f);
  render.on_render(out.data(), out.size(), info);
  EXPECT_LE(peak(out), 0.891f);
  EXPECT_GT(peak(out), 0.89f);
}

// The monitor and listen outputs play rings whose samples may not be finite (the monitor carries
// the hook's output as it is): they are silenced there and the block is counted.
TEST(CopyCallbacks, SamplesThatAreNotFiniteAreSilencedAndCounted) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto shared = std::make_shared<DuplexShared>(0.0f, false);
  auto [mp, mc] = Ring::create(voice_ring_samples);
  auto [lp, lc] = Ring::create(voice_ring_samples);
  const float release = Limiter::release_coefficient(48000);
  CopyCallback monitor(monitor_output, shared,
                       *Resampler::create(std::move(mc), 1, 48000.0, 48 + 96), 48, release);
  CopyCallback listen(listen_output, shared, *Resampler::create(std::move(lc), 1, 48000.0, 48 + 96),
                      48, release);
  std::vector<float> feed(S + 48 + 240 + S, 0.5f);
  // Every third sample is bad, alternating NaN (0, 6, 12) and infinity (3, 9, 15), so a block of
  // 48 input samples contains 16 of them, of both kinds.
  for (std::size_t i = 0; i < feed.size(); i += 3) feed[i] = i % 2 == 0 ? nan : inf;
  ASSERT_TRUE(mp.push(feed));
  ASSERT_TRUE(lp.push(feed));
  BlockInfo info;
  info.channels = 1;
  std::vector<float> out(S);
  for (int round = 0; round < 2; ++round) {
    monitor(out.data(), out.size(), info);
    for (float v : out) ASSERT_TRUE(std::isfinite(v)) << "monitor";
    listen(out.data(), out.size(), info);
    for (float v : out) ASSERT_TRUE(std::isfinite(v)) << "listen";
  }
  // Two callbacks over two rounds share one counter, which goes up once per block however many
  // samples were silenced in it.
  EXPECT_EQ(shared->non_finite_blocks.load(), 4u);
}

TEST(CopyCallback, TheListenOutputLimitsTheListenMix) {
  auto [producer, consumer] = Ring::create(voice_ring_samples);
  CopyCallback callback(listen_output, std::make_shared<DuplexShared>(0.0f, false),
                        *Resampler::create(std::move(consumer), 1, 48000.0, 2 * 48 + 96), 48,
                        Limiter::release_coefficient(48000));
  BlockInfo info;
  info.channels = 1;
  std::vector<float> out(S);
  ASSERT_TRUE(producer.push(std::vector<float>(S + 48 + 240, 0.5f)));
  callback(out.data(), out.size(), info);
  // 0.5 is below the ceiling and must pass unchanged. The listen gain is already in the ring's
  // samples, applied when the voice callback made the mix.
  EXPECT_TRUE(all_equal(out, 0.5f));
  ASSERT_TRUE(producer.push(std::vector<float>(S, 3.0f)));
  ASSERT_TRUE(producer.push(std::vector<float>(S, 3.0f)));
  // Each call overwrites the block, so the checks below see the last of the three. A sample of 3.0
  // needs a limiter gain of about 0.297 to stay within 0.891.
  for (int i = 0; i < 3; ++i) callback(out.data(), out.size(), info);
  EXPECT_GT(peak(out), 0.0f);
  EXPECT_LE(peak(out), 0.891f);
}

}  // namespace
}  // namespace quorvel::engine
