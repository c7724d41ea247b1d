/*
 * Pins down the start state of the atomics in DuplexShared, the decibel conversion behind
 * voice_gain, the helpers that read and clear peaks, and the ownership rules of ProcessHook. One
 * side stores a peak or raises it with fetch_max; the take functions swap in 0, so a peak is
 * reported once and the next interval starts fresh. The tests share no objects and run on one
 * thread, so they check values and ownership, not races.
 */
#include "quorvel/engine/duplex_shared.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace quorvel::engine {
namespace {

TEST(DuplexShared, StartValues) {
  DuplexShared shared(-6.0f, true);
  // The constructor takes decibels but stores a linear factor: 10^(-6/20) = 0.5011872.
  EXPECT_FLOAT_EQ(shared.voice_gain.load(), 0.5011872f);
  EXPECT_EQ(shared.muted.load(), 1);
  EXPECT_EQ(shared.input_gain.load(), 1.0f);
  EXPECT_EQ(shared.monitor_gain.load(), 1.0f);
  EXPECT_EQ(shared.listen_gain.load(), 1.0f);
  for (std::size_t k = 0; k < max_sources; ++k) {
    EXPECT_EQ(shared.source_gains[k].load(), 1.0f);
    EXPECT_EQ(shared.source_peaks[k].load(), 0.0f);
    EXPECT_EQ(shared.active[k].load(), 1);
    EXPECT_EQ(shared.to_mic[k].load(), 0);
  }
  EXPECT_EQ(shared.monitor_enabled.load(), 0);
  EXPECT_EQ(shared.listen_enabled.load(), 0);
  EXPECT_EQ(shared.voice_target.load(), 0u);
  EXPECT_EQ(shared.drift_ppb.load(), 0);
  EXPECT_EQ(DuplexShared(0.0f, false).muted.load(), 0);
}

TEST(DuplexShared, ZeroDecibelsIsExactlyUnity) {
  EXPECT_EQ(gain_from_db(0.0f), 1.0f);
  // Compared exactly, so that a voice at 0 dB passes through multiplication by the gain bit for
  // bit.
  EXPECT_EQ(DuplexShared(0.0f, false).voice_gain.load(), 1.0f);
  EXPECT_FLOAT_EQ(gain_from_db(20.0f), 10.0f);
}

// Whatever a caller or a stored file asks for, the linear gain is a finite number: the conversion
// alone overflows to infinity from about 770.6 dB.
TEST(DuplexShared, GainFromAnyDecibelsIsFinite) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float top = gain_from_db(max_gain_db);
  EXPECT_FLOAT_EQ(top, 1e10f);
  struct Case {
    float db;
    float gain;
  };
  // From 200 dB upwards the rows expect the gain of max_gain_db, 10^(200/20) = 1e10; at the other
  // end NaN ends as silence, not as full gain.
  const Case cases[] = {
      {-200.0f, 1e-10f}, {200.0f, top},   {771.0f, top},  {800.0f, top}, {1e30f, top},
      {inf, top},        {-800.0f, 0.0f}, {-1e30f, 0.0f}, {-inf, 0.0f},  {nan, 0.0f},
  };
  for (const Case& c : cases) {
    const float g = gain_from_db(c.db);
    EXPECT_TRUE(std::isfinite(g)) << c.db;
    EXPECT_EQ(DuplexShared(c.db, false).voice_gain.load(), g) << c.db;
    if (c.gain == 0.0f) {
      EXPECT_LE(g, 1e-39f) << c.db;  // -800 dB is a subnormal float, the rest exactly 0
      EXPECT_GE(g, 0.0f) << c.db;
    } else {
      EXPECT_FLOAT_EQ(g, c.gain) << c.db;
    }
  }
}

TEST(DuplexShared, TakePeaksSwapsInZero) {
  DuplexShared shared(0.0f, false);
  // The slots checked for exact values below hold 0.1f times 1, 2 or 8; scaling by a power of two
  // does not round, so exact comparison works.
  for (std::size_t k = 0; k < max_sources; ++k) shared.source_peaks[k].store(0.1f * (k + 1));
  EXPECT_TRUE(take_peaks(shared, 0).empty());
  const auto two = take_peaks(shared, 2);
  EXPECT_EQ(two, (std::vector<float>{0.1f, 0.2f}));
  const auto all = take_peaks(shared, 12);  // never more than 8
  ASSERT_EQ(all.size(), 8u);
  // Slot 0 was cleared by the call for two sources, while slot 7 had not been read yet and still
  // holds its peak.
  EXPECT_EQ(all[0], 0.0f);
  EXPECT_EQ(all[7], 0.8f);
  EXPECT_EQ(take_peaks(shared, 8), std::vector<float>(8, 0.0f));
}

TEST(DuplexShared, TakeVoicePeaks) {
  DuplexShared shared(0.0f, false);
  shared.voice_peaks[0].store(0.5f);
  shared.voice_peaks[1].store(0.25f);
  EXPECT_EQ(take_voice_peaks(shared, 0), (std::vector<float>{0.5f}));
  EXPECT_EQ(take_voice_peaks(shared, 0), (std::vector<float>{0.0f}));
  // The channel count is held to 1..2: 0 reads one channel and 5 reads two. The 0.25 of the second
  // channel survived the two calls that read only the first.
  EXPECT_EQ(take_voice_peaks(shared, 5), (std::vector<float>{0.0f, 0.25f}));
  EXPECT_EQ(take_voice_peaks(shared, 2), (std::vector<float>{0.0f, 0.0f}));
}

TEST(AtomicF32, MaximumOrdersNonNegativeFloats) {
  AtomicF32 peak;
  // Smaller values follow 3.5, among them its close neighbour 3.4999998 and the subnormal 1e-45,
  // and must not replace it.
  for (float v : {0.25f, 1e-30f, 3.5f, 0.0f, 3.4999998f, 1e-45f}) peak.fetch_max(v);
  EXPECT_EQ(peak.load(), 3.5f);
  peak.fetch_max(7e30f);
  EXPECT_EQ(peak.exchange(0.0f), 7e30f);
  EXPECT_EQ(peak.load(), 0.0f);
}

TEST(ProcessHook, CallsInPlaceAndReleasesItsContextOnce) {
  int releases = 0;
  struct Context {
    int* releases;
    float factor;
  };
  // Static, because the hooks keep using this table through the pointer they are given.
  static constexpr ProcessHookOps ops{
      [](void* c) {
        auto* ctx = static_cast<Context*>(c);
        ++*ctx->releases;
        delete ctx;
      },
      [](void* c, float* s, std::size_t n, std::size_t channels) {
        auto* ctx = static_cast<Context*>(c);
        for (std::size_t i = 0; i < n; ++i) s[i] *= ctx->factor * static_cast<float>(channels);
      },
  };
  {
    ProcessHook hook(new Context{&releases, 0.5f}, &ops);
    std::vector<float> samples{1.0f, 2.0f};
    hook(samples.data(), samples.size(), 2);
    // Factor 0.5 times 2 channels is 1, so the samples keep their values.
    EXPECT_EQ(samples, (std::vector<float>{1.0f, 2.0f}));
    std::optional<ProcessHook> moved(std::move(hook));
    ProcessHook other(new Context{&releases, 1.0f}, &ops);
    other = std::move(*moved);  // releases the context `other` held
    EXPECT_EQ(releases, 1);
    // 0.5 times 4 channels doubles the sample; the context released by the assignment would have
    // given 4.
    other(samples.data(), 1, 4);
    EXPECT_EQ(samples[0], 2.0f);
  }
  // Three hook objects went out of scope but only one still owned a context: a moved-from hook
  // releases nothing.
  EXPECT_EQ(releases, 2);
}

TEST(ProcessHook, FromCallable) {
  auto counter = std::make_shared<int>(0);
  {
    auto hook = ProcessHook::from([counter](float* s, std::size_t n, std::size_t) {
      ++*counter;
      for (std::size_t i = 0; i < n; ++i) s[i] = -s[i];
    });
    float x = 0.5f;
    hook(&x, 1, 1);
    EXPECT_EQ(x, -0.5f);
    EXPECT_EQ(*counter, 1);
    // One reference is the test's, the other belongs to the callable inside the hook.
    EXPECT_EQ(counter.use_count(), 2);
  }
  EXPECT_EQ(counter.use_count(), 1);  // the callable went with the hook
}

}  // namespace
}  // namespace quorvel::engine
