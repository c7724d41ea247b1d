// The resampler between two simulated device clocks: a capture device pushing one period at a time
// into a ring, and a render device pulling one block at a time, each on its own clock. Time is
// simulated, so ten minutes run in well under a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "quorvel/engine/resampler.hpp"

namespace quorvel::engine {
namespace {

constexpr double nominal_rate = 48000.0;
constexpr std::size_t period = 480;  // both devices: 10 ms
constexpr std::size_t channels = 2;
// What the voice path asks for: capture period + render period + 1 ms.
constexpr double target = period + period + 48;

struct PullRecord {
  double time;
  std::uint64_t fill;  // ring fill in frames as the pull found it
  bool primed_before;
  bool primed_after;
  double correction;
  float peak;
};

class TwoClocks {
 public:
  // The capture clock runs `ppm` parts per million fast (negative: slow) against the render clock.
  explicit TwoClocks(double ppm)
      : capture_rate_(nominal_rate * (1.0 + ppm * 1e-6)),
        ring_(Ring::create(384'000)),
        producer_(std::move(ring_.first)),
        resampler_(*Resampler::create(std::move(ring_.second), channels, nominal_rate, target)) {}

  // Frames the capture device delivers at event k (default: one period). Returning 0 loses the
  // period, as a stalled device does.
  std::function<std::size_t(std::uint64_t k, double time)> capture_frames = [](auto, auto) {
    return period;
  };

  void run(double seconds) {
    std::vector<float> out(period * channels);
    const double end = seconds;
    while (true) {
      const double next_capture = static_cast<double>(capture_k_ + 1) * period / capture_rate_;
      const double next_render = static_cast<double>(render_k_ + 1) * period / nominal_rate;
      if (std::min(next_capture, next_render) > end) break;
      if (next_capture <= next_render) {
        ++capture_k_;
        capture(capture_frames(capture_k_, next_capture));
      } else {
        ++render_k_;
        PullRecord r{next_render, resampler_.fill_frames(), resampler_.primed(), false, 0, 0};
        resampler_.set_target(target);
        resampler_.pull(out.data(), out.size(), channels);
        r.primed_after = resampler_.primed();
        r.correction = resampler_.correction();
        for (float v : out) r.peak = std::max(r.peak, std::fabs(v));
        records.push_back(r);
      }
    }
  }

  const Resampler& resampler() const { return resampler_; }

  std::vector<PullRecord> records;

 private:
  // A 997 Hz tone at 0.5 on both channels, continuous across periods.
  void capture(std::size_t frames) {
    std::vector<float> block(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
      const double phase =
          2.0 * std::numbers::pi * 997.0 * static_cast<double>(captured_++) / capture_rate_;
      const auto v = static_cast<float>(0.5 * std::sin(phase));
      for (std::size_t ch = 0; ch < channels; ++ch) block[f * channels + ch] = v;
    }
    ASSERT_TRUE(producer_.push(block));
  }

  double capture_rate_;
  std::pair<RingProducer, RingConsumer> ring_;
  RingProducer producer_;
  Resampler resampler_;
  std::uint64_t capture_k_ = 0;
  std::uint64_t render_k_ = 0;
  std::uint64_t captured_ = 0;
};

class TwoClocksApart : public testing::TestWithParam<double> {};

// Ten minutes with the clocks 200 ppm apart: the loop takes up the drift and the fill stays near
// the target without a single underrun or resync.
TEST_P(TwoClocksApart, KeepTheFillNearTheTargetForTenMinutes) {
  const double ppm = GetParam();
  TwoClocks sim(ppm);
  sim.run(600.0);
  const auto& rs = sim.records;
  ASSERT_GT(rs.size(), 59'000u);
  EXPECT_EQ(sim.resampler().underruns(), 0u);
  EXPECT_EQ(sim.resampler().resyncs(), 0u);

  // Primed once, at the first pull that found the target.
  const auto first_primed =
      std::find_if(rs.begin(), rs.end(), [](auto& r) { return r.primed_after; });
  ASSERT_NE(first_primed, rs.end());
  EXPECT_GE(static_cast<double>(first_primed->fill), target);
  for (auto it = rs.begin(); it != first_primed; ++it) {
    EXPECT_LT(static_cast<double>(it->fill), target);
    EXPECT_EQ(it->peak, 0.0f);
  }
  for (auto it = first_primed; it != rs.end(); ++it) {
    ASSERT_TRUE(it->primed_after) << it->time;
    // Never a gap in the tone.
    ASSERT_GT(it->peak, 0.45f) << it->time;
  }

  // The fill is only known to within one capture period (the periods land at any phase against
  // the pulls); it never strays further than that plus a few frames.
  std::int64_t worst = 0;
  for (auto it = first_primed; it != rs.end(); ++it) {
    worst = std::max(
        worst, std::abs(static_cast<std::int64_t>(it->fill) - static_cast<std::int64_t>(target)));
  }
  EXPECT_LE(worst, static_cast<std::int64_t>(period + 48)) << "worst distance from target";

  // Over the last five minutes the loop has settled: the mean fill sits on the target and the
  // correction equals the clock difference.
  double fill_sum = 0;
  double correction_sum = 0;
  std::size_t n = 0;
  for (const auto& r : rs) {
    if (r.time < 300.0) continue;
    fill_sum += static_cast<double>(r.fill);
    correction_sum += r.correction;
    ++n;
  }
  EXPECT_NEAR(fill_sum / n, target, 24.0);
  EXPECT_NEAR(correction_sum / n, ppm * 1e-6, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(CaptureFastOrSlow, TwoClocksApart, testing::Values(200.0, -200.0),
                         [](const auto& info) {
                           return info.param > 0 ? "CaptureFast" : "CaptureSlow";
                         });

// A capture stall and a burst, each in the middle of a long run: the stall counts one underrun and
// the burst one resync, each at the pull where it happens; playback primes again after the stall
// and the fill is back near the target long before the end.
TEST(TwoClocksIncidents, StallCountsOneUnderrunAndBurstOneResync) {
  TwoClocks sim(200.0);
  constexpr double stall_at = 120.0;
  constexpr double burst_at = 240.0;
  bool burst_done = false;
  sim.capture_frames = [&](std::uint64_t, double time) -> std::size_t {
    if (time >= stall_at && time < stall_at + 0.1) return 0;  // 100 ms lost
    if (time >= burst_at && !burst_done) {
      burst_done = true;
      return period + 6000;  // far past 0.05 s x rate + 3 x target
    }
    return period;
  };
  sim.run(600.0);
  EXPECT_EQ(sim.resampler().underruns(), 1u);
  EXPECT_EQ(sim.resampler().resyncs(), 1u);

  int primings = 0;
  double underrun_time = -1;
  for (const auto& r : sim.records) {
    if (!r.primed_before && r.primed_after) ++primings;
    if (r.primed_before && !r.primed_after) {
      EXPECT_LT(underrun_time, 0) << "lost priming twice";
      underrun_time = r.time;
    }
  }
  // At the start and after the stall; the resync primes again inside its own pull.
  EXPECT_EQ(primings, 2);
  EXPECT_GE(underrun_time, stall_at);
  EXPECT_LT(underrun_time, stall_at + 0.1);

  // The resync pull found the burst and played on at once.
  const auto resync = std::find_if(sim.records.begin(), sim.records.end(),
                                   [](auto& r) { return r.time >= burst_at && r.fill > 5000; });
  ASSERT_NE(resync, sim.records.end());
  EXPECT_TRUE(resync->primed_after);
  EXPECT_GT(resync->peak, 0.45f);
  EXPECT_LT((resync + 1)->fill, target + period + 48);

  for (const auto& r : sim.records) {
    if (r.time < 420.0) continue;
    ASSERT_LE(std::abs(static_cast<double>(r.fill) - target), period + 48.0) << r.time;
  }
}

}  // namespace
}  // namespace quorvel::engine
