// The speexdsp suppressor: exactly one frame of lag, the sample conversion, the probability.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "quorvel/studio/focus/suppressor.hpp"

using namespace quorvel::studio::focus;

// Samples are floats at 16-bit scale, so +1.0 is 32768, one more than int16 holds; it must clamp
// to 32767. The small cases tell rounding from truncation: 0.51 gives 1 and -1.6 gives -2, while
// the tie 0.5 gives 0. NaN must come out as 0.
TEST(FocusSpeex, ConversionRoundsAndClampsSoFullScaleCannotWrap) {
  struct Case {
    float in;
    std::int16_t out;
  } cases[] = {{32768.0f, 32767},  {-32768.0f, -32768}, {40000.0f, 32767}, {-40000.0f, -32768},
               {0.5f, 0},          {0.51f, 1},          {-1.6f, -2},       {1234.4f, 1234},
               {std::nanf(""), 0}, {INFINITY, 32767}};
  for (const auto& c : cases) EXPECT_EQ(to_int16_sample(c.in), c.out) << c.in;
}

TEST(FocusSpeex, LagIsExactlyOneFrame) {
  auto factory = make_speex_suppressor_factory();
  ASSERT_TRUE(factory) << factory.error();
  auto s = (*factory)();
  ASSERT_NE(s, nullptr);
  // Loud noise makes the preprocessor pass the signal; the impulse is found where it went.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 3000.0f);
  std::vector<float> in(20 * frame_length), out(in.size());
  for (auto& x : in) x = noise(rng);
  // Nearly eleven standard deviations of the noise, so the impulse stands clear of it.
  in[10 * frame_length + 123] = 32768.0f;  // +1.0 full scale
  for (std::size_t f = 0; f < 20; ++f) {
    // One state takes the frames in order, since each call's output depends on the frame before.
    s->process(std::span<float, frame_length>(out.data() + f * frame_length, frame_length),
               std::span<const float, frame_length>(in.data() + f * frame_length, frame_length));
  }
  std::size_t peak = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Compared by magnitude, so a peak wrapped to negative is still found here and then fails the
    // sign check below.
    if (std::abs(out[i]) > std::abs(out[peak])) peak = i;
  }
  EXPECT_EQ(peak, 10 * frame_length + 123 + frame_length);
  EXPECT_GT(out[peak], 20000.0f);  // came out positive: +1.0 did not wrap to -1.0
}

TEST(FocusSpeex, ProbabilityIsAShareAndFreshStatesAreIndependent) {
  auto factory = make_speex_suppressor_factory();
  ASSERT_TRUE(factory);
  auto a = (*factory)();
  auto b = (*factory)();
  std::array<float, frame_length> in{}, out_a{}, out_b{};
  for (std::size_t i = 0; i < frame_length; ++i) in[i] = 8000.0f * std::sin(0.06f * i);
  const float pa = a->process(out_a, in);
  const float pb = b->process(out_b, in);
  EXPECT_GE(pa, 0.0f);
  EXPECT_LE(pa, 1.0f);
  // Exact equality: a has already run, so any state shared with b could show up as a difference.
  EXPECT_EQ(pa, pb);
  EXPECT_EQ(out_a, out_b);
}
