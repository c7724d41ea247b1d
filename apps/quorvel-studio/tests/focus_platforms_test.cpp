// The voice hook with the real RNNoise suppressor gives the same output on Linux and on Windows
// (under wine): a voiced signal with noise, both made here from integers alone so that the input
// is the same bit for bit on both, and a few figures of the output compared with the ones the
// Linux build gives, within float tolerance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "focus_support.hpp"

using namespace focus_test;

namespace {

std::vector<float> voiced_with_noise() {
  std::vector<float> x(48000 * 2);
  std::uint32_t lcg = 12345;
  // A 150 Hz voice with five harmonics, in syllables of 150 ms every 250 ms, after a second of
  // noise alone; the harmonics come from a table of one period (320 samples).
  std::vector<float> period(320);
  for (std::size_t i = 0; i < period.size(); ++i) {
    double v = 0;
    for (int k = 1; k <= 5; ++k)
      v += std::sin(2.0 * 3.14159265358979 * k * static_cast<double>(i) / 320.0) / k;
    period[i] = static_cast<float>(v * 0.15);
  }
  for (std::size_t i = 0; i < x.size(); ++i) {
    lcg = lcg * 1664525u + 1013904223u;
    const float noise = (static_cast<float>(lcg >> 8) / 16777216.0f - 0.5f) * 0.05f;
    const bool voiced = i >= 48000 && (i % 12000) < 7200;
    x[i] = noise + (voiced ? period[i % 320] : 0.0f);
  }
  return x;
}

TEST(FocusPlatforms, RnnoiseHookGivesTheSameOutputAsOnLinux) {
  auto factory = make_rnnoise_suppressor_factory();
  ASSERT_TRUE(factory) << factory.error();
  Cells cells;
  cells.amount->store(0.5f);
  auto vp = make_processor(cells, *factory);
  std::vector<float> out = run_blocks(*vp, voiced_with_noise(), 1, 480);
  double noise_part = 0, voice_part = 0;
  for (std::size_t i = 1440; i < 48000; ++i) noise_part += double(out[i]) * out[i];
  for (std::size_t i = 48000 + 1440; i < out.size(); ++i) voice_part += double(out[i]) * out[i];
  std::printf("noise %.9g voice %.9g\n", noise_part, voice_part);
  EXPECT_NEAR(noise_part, 0.00970697169, 1e-3 * 0.00970697169);
  EXPECT_NEAR(voice_part, 473.288698, 1e-3 * 473.288698);
  // The suppressor took noise out, and the voice through.
  EXPECT_LT(noise_part * 20, voice_part);
}

}  // namespace
