#include "quorvel/engine/limiter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

namespace quorvel::engine {
namespace {

constexpr std::uint32_t rate = 48000;

// Computed in 32-bit float, so only as exact as a float near 1.
TEST(Limiter, ReleaseCoefficientGivesA150msTimeConstant) {
  EXPECT_NEAR(Limiter::release_coefficient(rate), 1.0 - std::exp(-1.0 / (0.15 * 48000.0)), 6e-8);
  EXPECT_NEAR(Limiter::release_coefficient(44100), 1.0 - std::exp(-1.0 / (0.15 * 44100.0)), 6e-8);
  EXPECT_EQ(Limiter::release_coefficient(0), 1.0f);  // no rate: no hold, and nothing undefined
}

struct TortureCase {
  const char* name;
  float threshold;
  std::size_t channels;
};

void PrintTo(const TortureCase& c, std::ostream* os) {
  *os << c.name;
}

class LimiterTorture : public testing::TestWithParam<TortureCase> {};

// Square bursts of random level, length and period between stretches of quiet, fed in blocks of
// random length that split frames at odd places: no output sample ever passes the ceiling.
TEST_P(LimiterTorture, NoSampleAboveTheCeilingOnSquareBursts) {
  const TortureCase& tc = GetParam();
  Limiter limiter(Limiter::release_coefficient(rate), tc.threshold);
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> level(0.01f, 8.0f);
  std::uniform_int_distribution<int> half_period(1, 200);
  std::uniform_int_distribution<int> burst_frames(1, 4000);
  std::uniform_int_distribution<int> block_frames(1, 1024);

  std::vector<float> signal;
  for (int burst = 0; burst < 300; ++burst) {
    const float a = level(rng);
    const int half = half_period(rng);
    const int frames = burst_frames(rng);
    for (int f = 0; f < frames; ++f) {
      const float v = (f / half) % 2 == 0 ? a : -a;
      for (std::size_t ch = 0; ch < tc.channels; ++ch) {
        signal.push_back(ch % 2 == 0 ? v : -0.5f * v);  // the channels differ in level
      }
    }
    const int quiet = burst_frames(rng) / 4;
    signal.insert(signal.end(), static_cast<std::size_t>(quiet) * tc.channels, 0.001f);
  }
  std::size_t pos = 0;
  float loudest = 0.0f;
  std::size_t limited = 0;
  while (pos < signal.size()) {
    const std::size_t len =
        std::min(signal.size() - pos, static_cast<std::size_t>(block_frames(rng)) * tc.channels);
    std::vector<float> before(signal.begin() + pos, signal.begin() + pos + len);
    limiter.process(signal.data() + pos, len, tc.channels);
    for (std::size_t i = 0; i < len; ++i) {
      loudest = std::max(loudest, std::fabs(signal[pos + i]));
      if (signal[pos + i] != before[i]) ++limited;
      ASSERT_LE(std::fabs(signal[pos + i]), tc.threshold) << "sample " << pos + i;
    }
    pos += len;
  }
  // The bursts did hit the ceiling (the test exercised the limiter), and quiet parts came back.
  EXPECT_EQ(loudest, tc.threshold);
  EXPECT_GT(limited, signal.size() / 4);
  EXPECT_GT(limiter.gain(), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Cases, LimiterTorture,
                         testing::Values(TortureCase{"VoiceStereo", 0.891f, 2},
                                         TortureCase{"Mono", 0.891f, 1},
                                         TortureCase{"LowCeilingSixChannels", 0.25f, 6},
                                         TortureCase{"UnityCeiling", 1.0f, 2}),
                         [](const auto& info) { return info.param.name; });

// After a burst the gain follows g(n) = 1 - (1 - g0) (1 - r)^n, one step per frame: after 0.15 s
// the remaining distance to 1 has shrunk to 1/e of what it was.
TEST(Limiter, ReleaseLaw) {
  const float r = Limiter::release_coefficient(rate);
  Limiter limiter(r);
  std::vector<float> burst(2 * 480, 2.0f);
  limiter.process(burst.data(), burst.size(), 2);
  const float g0 = limiter.gain();
  EXPECT_FLOAT_EQ(g0, 0.891f / 2.0f);  // instant attack to threshold / peak
  EXPECT_LE(burst.front(), 0.891f);

  // A quiet probe signal shows the gain frame by frame without being limited itself.
  constexpr std::size_t frames = 7200;  // 0.15 s
  std::vector<float> quiet(2 * frames, 0.01f);
  limiter.process(quiet.data(), quiet.size(), 2);
  double expected = g0;
  for (std::size_t f = 0; f < frames; ++f) {
    expected += (1.0 - expected) * r;
    ASSERT_NEAR(quiet[2 * f] / 0.01f, expected, 2e-4) << f;
    ASSERT_EQ(quiet[2 * f], quiet[2 * f + 1]);
    if (f > 0) {
      ASSERT_GT(quiet[2 * f], quiet[2 * f - 2]) << f;  // always recovering
    }
  }
  EXPECT_NEAR((1.0 - limiter.gain()) / (1.0 - g0), std::exp(-1.0), 1e-3);
}

TEST(Limiter, QuietSignalIsUntouchedAndNotANumberDoesNotCount) {
  Limiter limiter(Limiter::release_coefficient(rate));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> block{0.5f, nan, -0.891f, 0.2f, nan, nan};
  limiter.process(block.data(), block.size(), 2);
  EXPECT_EQ(block[0], 0.5f);
  EXPECT_TRUE(std::isnan(block[1]));
  EXPECT_EQ(block[2], -0.891f);
  EXPECT_EQ(block[3], 0.2f);
  EXPECT_EQ(limiter.gain(), 1.0f);
}

// A frame with a sample that is not finite leaves the gain where it was: an infinity taken as the
// frame's peak would drop the gain to 0, turn the frame into NaN (infinity times 0) and mute what
// follows for the length of the release. Huge finite peaks are limited like any other.
TEST(Limiter, SamplesThatAreNotFiniteDoNotMoveTheGain) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const float bad : {inf, -inf, nan}) {
    Limiter limiter(Limiter::release_coefficient(rate));
    std::vector<float> block{0.5f, 0.5f, bad, 0.25f, 0.5f, 0.5f};
    limiter.process(block.data(), block.size(), 2);
    EXPECT_EQ(limiter.gain(), 1.0f) << bad;
    EXPECT_EQ(block[3], 0.25f) << bad;  // the finite sample of that frame is untouched
    EXPECT_FALSE(std::isnan(block[2]) && !std::isnan(bad)) << "an infinity became NaN";
    EXPECT_EQ(block[4], 0.5f) << bad;
    EXPECT_TRUE(silence_non_finite(block.data(), block.size()));
    EXPECT_EQ(block, (std::vector<float>{0.5f, 0.5f, 0.0f, 0.25f, 0.5f, 0.5f})) << bad;
  }
  for (const float huge : {1e30f, std::numeric_limits<float>::max(), -1e38f}) {
    Limiter limiter(Limiter::release_coefficient(rate));
    std::vector<float> block{huge, huge / 2, 0.5f, 0.5f};
    limiter.process(block.data(), block.size(), 2);
    EXPECT_TRUE(std::isfinite(limiter.gain())) << huge;
    EXPECT_GE(limiter.gain(), 0.0f) << huge;
    for (float v : block) {
      EXPECT_TRUE(std::isfinite(v)) << huge;
      EXPECT_LE(std::fabs(v), 0.891f) << huge;
    }
  }
}

TEST(Limiter, SilenceNonFiniteReplacesOnlyWhatIsNotFinite) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float big = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  std::vector<float> fine{0.0f, -0.0f, 1.0f, -big, big, tiny, 7.5f};
  const auto kept = fine;
  EXPECT_FALSE(silence_non_finite(fine.data(), fine.size()));
  EXPECT_EQ(fine, kept);
  std::vector<float> bad{nan, 1.0f, inf, -inf, -nan, -2.0f};
  EXPECT_TRUE(silence_non_finite(bad.data(), bad.size()));
  EXPECT_EQ(bad, (std::vector<float>{0.0f, 1.0f, 0.0f, 0.0f, 0.0f, -2.0f}));
  EXPECT_FALSE(silence_non_finite(nullptr, 0));
}

TEST(Limiter, PartialLastFrameIsLimitedOnItsOwn) {
  Limiter limiter(Limiter::release_coefficient(rate));
  std::vector<float> block{0.1f, 0.1f, 3.0f};
  limiter.process(block.data(), block.size(), 2);
  EXPECT_EQ(block[0], 0.1f);
  EXPECT_LE(block[2], 0.891f);
  EXPECT_GT(block[2], 0.89f);
}

}  // namespace
}  // namespace quorvel::engine
