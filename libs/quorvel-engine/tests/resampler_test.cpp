/*
 * Drives the resampler by hand through a ring: a test pushes numbered or constant frames, pulls
 * output blocks, and compares samples, fill and counters. Playback waits until the fill reaches
 * the target, then a control loop corrects the reading speed to hold it there. Running dry counts
 * an underrun and goes back to waiting; a fill far above the target counts a resync and plays on
 * from the target. Both ends run on one thread, so the fill at each pull is exactly what the test
 * arranged.
 */
#include "quorvel/engine/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quorvel::engine {
namespace {

constexpr double rate = 48000.0;

// Holds both ends of one ring. Channels must stay at 8 or below, since the constructor takes the
// resampler out of its result unchecked; tests of refusals call Resampler::create themselves.
struct Fixture {
  // Delegates so that the pair from Ring::create has a name, and producer and resampler can each
  // take their half of the same ring.
  explicit Fixture(std::uint64_t channels, double target, std::uint64_t capacity = 384'000)
      : Fixture(Ring::create(capacity), channels, target) {}

  Fixture(std::pair<RingProducer, RingConsumer> ring, std::uint64_t channels, double target)
      : producer(std::move(ring.first)),
        resampler(*Resampler::create(std::move(ring.second), channels, rate, target)),
        channels(channels == 0 ? 1 : channels) {}

  // Frames whose channel ch holds value(frame) + 1000 * ch.
  void push_frames(std::size_t frames) {
    std::vector<float> block(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t ch = 0; ch < channels; ++ch) {
        // Frame 71 of a stereo ring is thus 71 and 1071, so an output sample tells both its frame
        // and its channel.
        block[f * channels + ch] = next_value + 1000.0f * static_cast<float>(ch);
      }
      // Runs on across calls, so a sample value is also the frame's number since the start of the
      // test.
      next_value += 1.0f;
    }
    // A failed ASSERT leaves only this helper, not the calling test, though the test is still
    // marked as failed.
    ASSERT_TRUE(producer.push(block));
  }
  void push_constant(std::size_t frames, float value) {
    ASSERT_TRUE(producer.push(std::vector<float>(frames * channels, value)));
  }
  std::vector<float> pull(std::size_t len, std::size_t out_channels) {
    // A value no test pushes, so samples that the pull leaves unwritten stand out.
    std::vector<float> out(len, -99.0f);
    resampler.pull(out.data(), len, out_channels);
    return out;
  }

  RingProducer producer;
  Resampler resampler;
  std::uint64_t channels;
  float next_value = 1.0f;
};

TEST(Resampler, RefusesMoreChannelsThanItsHistoryHolds) {
  auto [producer, consumer] = Ring::create(64);
  auto refused = Resampler::create(std::move(consumer), 9, rate, 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Format);
  EXPECT_EQ(refused.error().text(),
            "unsupported format: a stream of 9 channels cannot be resampled; at most 8 channels "
            "are supported");

  auto [p8, c8] = Ring::create(64);
  // The target is three frames because priming takes three; the frames pushed below are just
  // enough to play the first one.
  auto eight = Resampler::create(std::move(c8), 8, rate, 3);
  ASSERT_TRUE(eight.has_value());
  EXPECT_EQ(eight->ring_channels(), 8u);
  std::vector<float> frame(8);
  for (std::size_t ch = 0; ch < 8; ++ch) frame[ch] = static_cast<float>(ch + 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p8.push(frame));
  std::vector<float> out(8, -1.0f);
  eight->pull(out.data(), 8, 8);
  EXPECT_EQ(out, frame);
}

TEST(Resampler, ZeroChannelsCountAsOneAndBadRatesAreRefused) {
  auto [p, c] = Ring::create(64);
  auto zero = Resampler::create(std::move(c), 0, rate, 1);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->ring_channels(), 1u);
  // NaN needs its own row: it is neither zero nor negative and fails every ordered comparison.
  for (double bad : {0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    auto [p2, c2] = Ring::create(64);
    auto refused = Resampler::create(std::move(c2), 2, bad, 1);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().kind(), EngineError::Kind::Format);
  }
}

TEST(Resampler, PrimesAtExactlyTheTargetAndNotOneFrameBefore) {
  Fixture f(1, 10);
  f.push_frames(9);
  EXPECT_EQ(f.pull(4, 1), std::vector<float>(4, 0.0f));
  EXPECT_FALSE(f.resampler.primed());
  EXPECT_EQ(f.resampler.fill_frames(), 9u);  // silence while priming takes nothing
  EXPECT_EQ(f.resampler.correction(), 0.0);

  f.push_frames(1);
  // Fill equals the target: no backlog, no error, no correction; playback starts at frame 1.
  EXPECT_EQ(f.pull(4, 1), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_TRUE(f.resampler.primed());
  EXPECT_EQ(f.resampler.correction(), 0.0);
  // Priming takes three frames, the one to play and the two after it that the interpolator needs.
  // Each output frame then takes one more, so 7 of 10 are gone.
  EXPECT_EQ(f.resampler.fill_frames(), 10u - 3 - 4);
  EXPECT_EQ(f.resampler.underruns(), 0u);
  EXPECT_EQ(f.resampler.resyncs(), 0u);
}

// Frames beyond the target are dropped at priming, since otherwise playback would start with that
// much extra delay: of 120 frames, 50 are kept.
TEST(Resampler, PrimingDropsTheBacklogAndStartsAtTheOldestKeptFrame) {
  Fixture f(2, 50);
  f.push_frames(120);
  const auto out = f.pull(4, 2);
  // 70 frames dropped: frame 71 plays first, on both of its channels.
  EXPECT_EQ(out, (std::vector<float>{71, 1071, 72, 1072}));
}

TEST(Resampler, FarTooFullRingResyncsOnceAndPlaysFromTheTargetInTheSamePull) {
  Fixture f(1, 100);
  f.push_frames(100);
  f.pull(48, 1);
  ASSERT_TRUE(f.resampler.primed());
  const double limit = 0.05 * rate + 3 * 100;  // 2700 frames
  // The ring now holds 49 frames (frames 52..100); bring it just past the limit.
  const std::size_t more = static_cast<std::size_t>(limit) + 1 - 49;
  // Pushes 2652 frames, which brings the fill to 2701, one above the limit.
  f.push_frames(more);
  ASSERT_GT(static_cast<double>(f.resampler.fill_frames()), limit);
  // next_value is already the number of the frame to come, so the newest one pushed is 2752.
  const float newest = f.next_value - 1.0f;
  const auto out = f.pull(4, 1);
  EXPECT_EQ(f.resampler.resyncs(), 1u);
  EXPECT_TRUE(f.resampler.primed());
  // The oldest of the 100 frames kept plays first.
  EXPECT_EQ(out[0], newest - 99.0f);
  EXPECT_EQ(f.resampler.underruns(), 0u);
  // The next pull is not another resync.
  f.pull(4, 1);
  EXPECT_EQ(f.resampler.resyncs(), 1u);
}

// The limit itself is still allowed: 49 frames left plus 2651 pushed make exactly 2700, and only a
// larger fill resyncs.
TEST(Resampler, RingAtTheResyncLimitIsNoResync) {
  Fixture f(1, 100);
  f.push_frames(100);
  f.pull(48, 1);
  f.push_frames(2700 - 49);
  ASSERT_EQ(f.resampler.fill_frames(), 2700u);
  f.pull(4, 1);
  EXPECT_EQ(f.resampler.resyncs(), 0u);
}

// Of 20 frames priming takes 3, which leaves 17 advances and so 18 output frames; the other 14 of
// the block are silence.
TEST(Resampler, RunningDryMidBlockPlaysWhatItHadThenSilenceAndCountsOneUnderrun) {
  constexpr std::size_t target = 20;
  Fixture f(1, target);
  f.push_frames(target);
  const auto out = f.pull(32, 1);
  // Frames 0 .. target-3 come from the ring; the advance after frame target-3 fails.
  for (std::size_t i = 0; i <= target - 3; ++i) EXPECT_EQ(out[i], static_cast<float>(i + 1)) << i;
  for (std::size_t i = target - 2; i < out.size(); ++i) EXPECT_EQ(out[i], 0.0f) << i;
  EXPECT_EQ(f.resampler.underruns(), 1u);
  // Losing the primed state makes playback wait for a full target again, instead of stuttering on
  // each frame that trickles in.
  EXPECT_FALSE(f.resampler.primed());
  // Dry again: silence while priming, no further count.
  EXPECT_EQ(f.pull(8, 1), std::vector<float>(8, 0.0f));
  EXPECT_EQ(f.resampler.underruns(), 1u);
}

// Four mono frames give two output frames. The third is silence, and so is the odd seventh sample,
// because an underrun clears the block to its very end.
TEST(Resampler, UnderrunSilencesTheTrailingPartialFrameToo) {
  Fixture f(1, 4);
  f.push_frames(4);
  std::vector<float> out(7, -5.0f);
  f.resampler.pull(out.data(), 7, 2);  // three frames of two, one sample left over
  EXPECT_EQ(f.resampler.underruns(), 1u);
  EXPECT_EQ(out, (std::vector<float>{1, 1, 2, 2, 0, 0, 0}));
}

// Without an underrun the pull writes whole frames only: five samples for two channels are two
// frames, and the fifth keeps the caller's value.
TEST(Resampler, TrailingPartialFrameIsLeftAsItWas) {
  Fixture f(1, 10);
  f.push_frames(40);
  std::vector<float> out(5, -5.0f);
  f.resampler.pull(out.data(), 5, 2);
  EXPECT_EQ(out[4], -5.0f);
  EXPECT_NE(out[0], -5.0f);
}

TEST(Resampler, ChannelMapping) {
  {
    SCOPED_TRACE("mono ring, stereo output: both channels carry the same value");
    Fixture f(1, 8);
    f.push_frames(40);
    f.pull(16, 2);
    f.push_frames(8);
    const auto out = f.pull(16, 2);  // with a correction now, so values are interpolated
    for (std::size_t i = 0; i < 16; i += 2) EXPECT_EQ(out[i], out[i + 1]);
  }
  {
    SCOPED_TRACE("stereo ring, mono output: only the first channel plays");
    Fixture f(2, 8);
    f.push_frames(8);
    // A mix of both channels would show values in the hundreds or above, as the second channel
    // starts at 1001.
    EXPECT_EQ(f.pull(3, 1), (std::vector<float>{1, 2, 3}));
  }
  {
    SCOPED_TRACE("stereo ring, four outputs: channels repeat modulo the ring's");
    Fixture f(2, 8);
    f.push_frames(8);
    // Output channel ch reads ring channel ch % 2.
    EXPECT_EQ(f.pull(8, 4), (std::vector<float>{1, 1001, 1, 1001, 2, 1002, 2, 1002}));
  }
}

// The parameter is the sign of the expected correction: +1 for a ring too full, which must be read
// faster, -1 for one too empty.
class ResamplerClamp : public testing::TestWithParam<int> {};

// A fill held far from the target asks for far more than 0.1 %: the correction sits at the limit
// and the integral does not grow while it does.
TEST_P(ResamplerClamp, HoldsTheCorrectionAtTheLimitAndFreezesTheIntegral) {
  const int sign = GetParam();
  constexpr std::size_t block = 480;
  // The target is low where the fill will sit above it, and high where the fill will sit below it.
  const double target = sign > 0 ? 100 : 2000;
  Fixture f(1, target);
  f.push_constant(static_cast<std::size_t>(target), 0.1f);
  // Primes and takes 48 + 3 frames, leaving 49 of 100 or 1949 of 2000.
  f.pull(block / 10, 1);
  ASSERT_TRUE(f.resampler.primed());
  if (sign > 0) {
    // With the next block the fill is 49 + 1900 + 480 = 2429: far above the target of 100, yet
    // below the resync limit of 2700, which would otherwise end the test's premise.
    f.push_constant(1900, 0.1f);
  } else {
    // Leaves 49 frames, so with the next block a pull finds 529: far below 2000 but enough for 480
    // frames without an underrun.
    f.resampler.consumer().skip(1900);
  }
  std::vector<float> out(block);
  int clamped_at = -1;
  // The correction may take many pulls to reach the limit, so the loop waits for it, with a bound
  // in case it never does.
  for (int i = 0; i < 2000 && clamped_at < 0; ++i) {
    f.push_constant(block, 0.1f);
    f.resampler.pull(out.data(), block, 1);
    // Exact comparison is right here, as a clamped value is the limit itself.
    if (std::abs(f.resampler.correction()) == Resampler::max_correction) clamped_at = i;
  }
  ASSERT_GE(clamped_at, 0);
  for (int i = 0; i < 100; ++i) {
    const double integral_before = f.resampler.integral();
    f.push_constant(block, 0.1f);
    f.resampler.pull(out.data(), block, 1);
    ASSERT_EQ(f.resampler.correction(), sign * Resampler::max_correction) << i;
    // If the integral kept growing here, it would hold the correction at the limit long after the
    // fill had come back to the target.
    ASSERT_EQ(f.resampler.integral(), integral_before) << i;
  }
  EXPECT_EQ(f.resampler.underruns(), 0u);
  EXPECT_EQ(f.resampler.resyncs(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Signs, ResamplerClamp, testing::Values(1, -1));

TEST(Resampler, EqualClocksSettleAtZeroCorrectionAndConsumeExactlyTheBlock) {
  constexpr std::size_t block = 480;
  constexpr double target = 1008;
  Fixture f(2, target);
  // Together with the first block of the loop this makes 1920 frames, so the first pull primes and
  // drops 912 of them.
  f.push_constant(block * 3, 0.25f);
  std::vector<float> out(block * 2);
  // Ten simulated minutes of one block in, one block out.
  for (int i = 0; i < 60'000; ++i) {
    f.push_constant(block, 0.25f);
    f.resampler.pull(out.data(), out.size(), 2);
  }
  EXPECT_EQ(f.resampler.underruns(), 0u);
  EXPECT_EQ(f.resampler.resyncs(), 0u);
  // Not compared with exactly 0, because the loop only approaches it.
  EXPECT_LT(std::abs(f.resampler.correction()), 1e-9);
  EXPECT_LT(std::abs(f.resampler.smoothed_error()), 0.01);
  const std::uint64_t before = f.resampler.fill_frames();
  for (int i = 0; i < 100; ++i) {
    f.push_constant(block, 0.25f);
    f.resampler.pull(out.data(), out.size(), 2);
    // A correction below 1e-9 shifts the reading position by less than 0.00005 frames over these
    // 48000, so each pull must take exactly what was pushed.
    ASSERT_EQ(f.resampler.fill_frames(), before) << i;
  }
  // A constant signal passes the interpolator unchanged.
  for (float v : out) ASSERT_EQ(v, 0.25f);
}

// The curve runs from the second argument at 0 to the third at 1, so neighbouring segments meet
// without a step; the outer two only shape it.
TEST(Resampler, Interpolator) {
  EXPECT_EQ(Resampler::catmull_rom(0.3f, -0.7f, 0.9f, 0.1f, 0.0f), -0.7f);
  // With these fractions the sum at 1 may round, hence the tolerant comparison; the small whole
  // numbers below are exact.
  EXPECT_FLOAT_EQ(Resampler::catmull_rom(0.3f, -0.7f, 0.9f, 0.1f, 1.0f), 0.9f);
  EXPECT_EQ(Resampler::catmull_rom(1.0f, 2.0f, 3.0f, 4.0f, 1.0f), 3.0f);
  // A straight line stays straight.
  EXPECT_EQ(Resampler::catmull_rom(1.0f, 2.0f, 3.0f, 4.0f, 0.5f), 2.5f);
  EXPECT_EQ(Resampler::catmull_rom(1.0f, 2.0f, 3.0f, 4.0f, 0.25f), 2.25f);
}

// A target that is not finite is replaced when it is set: NaN becomes 0 and infinity some finite
// value.
TEST(Resampler, BadTargetsCannotPoisonTheLoop) {
  Fixture f(1, 10);
  f.resampler.set_target(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(f.resampler.target(), 0.0);
  f.resampler.set_target(std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isfinite(f.resampler.target()));

  f.resampler.set_target(10);
  f.push_frames(30);
  f.pull(8, 1);
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    // Set while the loop has state: smoothed error, integral and position carry over from pull to
    // pull, so a single NaN let in here would stay for good.
    f.resampler.set_target(bad);
    f.push_frames(8);
    f.pull(8, 1);
    EXPECT_TRUE(std::isfinite(f.resampler.correction())) << bad;
    EXPECT_TRUE(std::isfinite(f.resampler.smoothed_error())) << bad;
    EXPECT_TRUE(std::isfinite(f.resampler.integral())) << bad;
    EXPECT_TRUE(std::isfinite(f.resampler.position())) << bad;
  }
  // Back to a sane target, it plays again.
  f.resampler.set_target(20);
  f.push_frames(40);
  f.pull(8, 1);
  f.push_frames(8);
  // Pushed values start at 1, so a 0 in the output could only be silence.
  for (float v : f.pull(8, 1)) EXPECT_NE(v, 0.0f);
  EXPECT_TRUE(f.resampler.primed());
}

TEST(Resampler, NotANumberSamplesPassThroughWithoutStickingInTheState) {
  Fixture f(1, 16);
  f.push_constant(16, 0.5f);
  f.pull(8, 1);
  f.push_constant(1, std::numeric_limits<float>::quiet_NaN());
  f.push_constant(64, 0.5f);
  // The output is not looked at, because the NaN may show in it: five frames are left from before,
  // so it is the sixth frame taken, and the interpolator reads it for several output frames.
  f.pull(16, 1);
  // By now the NaN has left the interpolator's history, so a value other than 0.5 would mean that
  // it had stuck in the state.
  const auto out = f.pull(16, 1);
  for (float v : out) EXPECT_EQ(v, 0.5f);
  EXPECT_TRUE(std::isfinite(f.resampler.correction()));
  EXPECT_TRUE(std::isfinite(f.resampler.position()));
}

// In C++ converting NaN or an out-of-range double to an integer is undefined, so these helpers
// must settle such input before the cast. Values in range are cut toward zero: 7.9 gives 7 and
// -7.9 gives -7.
TEST(SaturatingConversions, NotANumberGivesZeroAndRangesSaturate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(saturating_u64(nan), 0u);
  EXPECT_EQ(saturating_u64(-3.5), 0u);
  EXPECT_EQ(saturating_u64(7.9), 7u);
  EXPECT_EQ(saturating_u64(inf), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_u64(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_i64(nan), 0);
  EXPECT_EQ(saturating_i64(-7.9), -7);
  EXPECT_EQ(saturating_i64(inf), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_i64(-inf), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturating_i64(-1e30), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace quorvel::engine
