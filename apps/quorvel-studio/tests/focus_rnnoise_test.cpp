// The RNNoise suppressor: exactly one frame of lag, independent states, the speech probability,
// a non-finite sample that does not spoil the state, the caller's floating-point mode kept, and
// the module's recurrent layers in plain C giving what the translated ones give.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define HAVE_MXCSR 1
#endif

#include "quorvel/studio/focus/suppressor.hpp"
#include "src/focus/rnnoise/rnnoise_module.h"

using namespace quorvel::studio::focus;

namespace {

using Frame = std::array<float, frame_length>;

// A voiced frame (150 Hz with harmonics, level about 6,000 in 16-bit scale) with a little noise.
Frame voiced(std::size_t f, std::mt19937& rng) {
  std::normal_distribution<float> noise(0.0f, 100.0f);
  Frame x{};
  for (std::size_t i = 0; i < frame_length; ++i) {
    const double n = static_cast<double>(f * frame_length + i);
    double v = 0;
    for (int k = 1; k <= 5; ++k)
      v += std::sin(2.0 * 3.14159265358979 * 150.0 * k * n / 48000.0) / k;
    x[i] = static_cast<float>(v * 3000.0) + noise(rng);
  }
  return x;
}

// Two fresh states of one factory.
std::pair<std::unique_ptr<Suppressor>, std::unique_ptr<Suppressor>> two_states() {
  auto factory = make_rnnoise_suppressor_factory();
  EXPECT_TRUE(factory) << factory.error();
  if (!factory) return {};
  return {(*factory)(), (*factory)()};
}

}  // namespace

TEST(FocusRnnoise, LagIsExactlyOneFrame) {
  // Full-scale clicks on a voiced signal, at three places within their frames: each comes out
  // where the output differs most from that of the same signal without the clicks.
  for (std::size_t click : {10 * frame_length + 123, 14 * frame_length, 18 * frame_length + 479}) {
    auto [with, without] = two_states();
    ASSERT_TRUE(with && without);
    std::mt19937 rng(7);
    std::vector<float> out_with(24 * frame_length), out_without(out_with.size());
    for (std::size_t f = 0; f < 24; ++f) {
      Frame plain = voiced(f, rng);
      Frame clicked = plain;
      if (click / frame_length == f) clicked[click % frame_length] = 32767.0f;
      with->process(
          std::span<float, frame_length>(out_with.data() + f * frame_length, frame_length),
          clicked);
      without->process(
          std::span<float, frame_length>(out_without.data() + f * frame_length, frame_length),
          plain);
    }
    std::size_t peak = 0;
    for (std::size_t i = 0; i < out_with.size(); ++i) {
      if (std::abs(out_with[i] - out_without[i]) > std::abs(out_with[peak] - out_without[peak]))
        peak = i;
    }
    EXPECT_EQ(peak, click + frame_length) << click;
  }
}

TEST(FocusRnnoise, ProbabilityIsAShareAndFreshStatesAreIndependent) {
  auto [a, b] = two_states();
  ASSERT_TRUE(a && b);
  std::mt19937 rng(3);
  std::vector<Frame> frames;
  for (std::size_t f = 0; f < 20; ++f) frames.push_back(voiced(f, rng));
  // `a` has seen the voice before `b` starts; `b` still gives what a fresh `a` gave.
  std::vector<float> pa;
  std::vector<Frame> outs;
  Frame out{};
  for (const auto& x : frames) {
    pa.push_back(a->process(out, x));
    outs.push_back(out);
  }
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const float pb = b->process(out, frames[f]);
    EXPECT_GE(pb, 0.0f);
    EXPECT_LE(pb, 1.0f);
    EXPECT_EQ(pb, pa[f]) << f;
    EXPECT_EQ(out, outs[f]) << f;
  }
  // Speech-like input is taken for speech once the network has heard a few frames of it.
  EXPECT_GT(pa.back(), 0.85f);
}

TEST(FocusRnnoise, ANonFiniteSampleDoesNotSpoilTheState) {
  auto [clean, spoiled] = two_states();
  ASSERT_TRUE(clean && spoiled);
  std::mt19937 rng(5);
  Frame out_clean{}, out_spoiled{};
  for (std::size_t f = 0; f < 20; ++f) {
    Frame x = voiced(f, rng);
    Frame y = x;
    if (f == 5) {
      x[17] = 0.0f;  // what the suppressor makes of the bad sample
      y[17] = std::nanf("");
    }
    if (f == 6) {
      x[3] = 0.0f;
      y[3] = INFINITY;
    }
    const float pc = clean->process(out_clean, x);
    const float ps = spoiled->process(out_spoiled, y);
    ASSERT_EQ(pc, ps) << f;
    ASSERT_EQ(out_clean, out_spoiled) << f;
  }
  for (float v : out_spoiled) ASSERT_TRUE(std::isfinite(v));
}

TEST(FocusRnnoise, ThePlainKernelsGiveWhatTheTranslatedModuleGivesBitForBit) {
  // Voice, then loud noise, then a hiss fading towards nothing (the states decay through the
  // smallest numbers): every output sample and every speech probability the same, bit for bit,
  // and every tenth frame the two instances' whole memories (what the pitch search's
  // correlations leave there too: a rounding of theirs seldom changes the output).
  quorvel_rnnoise_setup();
  QuorvelRnnoise* plain = quorvel_rnnoise_new();
  QuorvelRnnoise* translated = quorvel_rnnoise_new_translated();
  ASSERT_TRUE(plain && translated);
  std::mt19937 rng(23);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (std::size_t f = 0; f < 360; ++f) {
    Frame x = voiced(f, rng), a{}, b{};
    if (f >= 120 && f < 240)
      for (float& v : x) v = 8000.0f * noise(rng);
    if (f >= 240)
      for (float& v : x) v = noise(rng) * std::pow(10.0f, -static_cast<float>(f - 240) / 12.0f);
    const float pa = quorvel_rnnoise_frame(plain, a.data(), x.data());
    const float pb = quorvel_rnnoise_frame(translated, b.data(), x.data());
    ASSERT_GE(pa, 0.0f) << f;
    ASSERT_EQ(std::memcmp(&pa, &pb, sizeof pa), 0) << "frame " << f << ": " << pa << " " << pb;
    ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof a), 0) << "frame " << f;
    if (f % 10 == 9) {
      std::size_t na = 0, nb = 0;
      const unsigned char* ma = quorvel_rnnoise_memory(plain, &na);
      const unsigned char* mb = quorvel_rnnoise_memory(translated, &nb);
      ASSERT_EQ(na, nb);
      ASSERT_EQ(std::memcmp(ma, mb, na), 0) << "frame " << f;
    }
  }
  quorvel_rnnoise_delete(plain);
  quorvel_rnnoise_delete(translated);
}

#ifdef HAVE_MXCSR
TEST(FocusRnnoise, TheCallersFloatingPointModeIsKept) {
  // A frame runs with denormals flushed; around it the calling thread keeps its own mode, with
  // or without flushing of its own, over a voice and a faint hiss after it (the control bits:
  // the exception flags below them are the thread's own sticky record).
  constexpr unsigned int control = 0xFFC0u;
  const unsigned int saved = _mm_getcsr();
  for (const unsigned int caller : {0x1F80u, 0x9FC0u, 0x7F80u}) {
    auto [state, unused] = two_states();
    ASSERT_TRUE(state);
    std::mt19937 rng(11);
    std::normal_distribution<float> hiss(0.0f, 1.0f);
    for (std::size_t f = 0; f < 16; ++f) {
      Frame x = voiced(f, rng), out{};
      if (f >= 8)
        for (float& v : x) v = hiss(rng);
      _mm_setcsr(caller);
      state->process(out, x);
      const unsigned int after = _mm_getcsr();
      _mm_setcsr(saved);
      EXPECT_EQ(after & control, caller) << std::hex << caller << std::dec << " frame " << f;
    }
  }
}
#endif
