// Speech in non-stationary noise through the voice hook with the real RNNoise suppressor, at the
// default amount (1: gate × suppressed signal alone). The speech is two sentences made with
// espeak-ng at build time (the same files under wine); the noise is made here from integers and
// mixed in at +6 dB SNR:
// - room rumble: most of its energy below 250 Hz, its level swinging by 17 dB;
// - key clicks: short broadband bursts at uneven intervals.
// Each kind of noise is made from several seeds, and the figures are held as their median over
// the seeds (and a floor that every seed meets), so that they measure the stage rather than one
// draw of the noise. The output is aligned with the clean speech by the stage's delay, which is
// checked first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "focus_support.hpp"

using namespace focus_test;

namespace {

constexpr std::size_t stage_delay = 1440;
// The noise of each kind is drawn from this many seeds (odd, so that the median is one of them).
constexpr std::uint32_t seed_count = 7;
// Bounds on the figures: on their median over the seeds, and a floor that every seed meets. The
// gate shut on 80 % of the pause frames is near all it can be: the frames right after speech,
// about a sixth of the pauses here, are held open by the gate's hold and fall.
constexpr double min_median_gain_db = 8.0;
constexpr double min_gain_db = 7.5;
constexpr double min_median_shut_share = 0.80;

std::vector<float> read_f32(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<float> s;
  float x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) s.push_back(x);
  return s;
}

double energy(std::span<const float> s) {
  double e = 0;
  for (float x : s) e += static_cast<double>(x) * x;
  return e;
}

// A second of room noise alone, the first sentence, 1.2 s of noise alone, the second sentence
// and 0.6 s more; peak 0.5, whole frames.
std::vector<float> clean_speech() {
  const std::filesystem::path dir = FOCUS_TEST_SPEECH;
  const auto a = read_f32(dir / "sentence-1.f32");
  const auto b = read_f32(dir / "sentence-2.f32");
  if (a.empty() || b.empty()) return {};
  float peak = 0;
  for (float x : a) peak = std::max(peak, std::abs(x));
  for (float x : b) peak = std::max(peak, std::abs(x));
  std::vector<float> s(48000, 0.0f);
  for (float x : a) s.push_back(x * 0.5f / peak);
  s.resize(s.size() + 57600, 0.0f);
  for (float x : b) s.push_back(x * 0.5f / peak);
  s.resize((s.size() + 28800) / frame_length * frame_length, 0.0f);
  return s;
}

struct Lcg {
  std::uint32_t state;
  // Uniform in -0.5..0.5.
  float next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
  }
};

// White noise through two one-pole low-passes at 100 Hz, with a weaker band of hiss, both swung
// by ±8.5 dB over 2.7 s.
std::vector<float> rumble(std::size_t n, std::uint32_t seed) {
  std::vector<float> s(n);
  Lcg rng{seed};
  const double k = std::exp(-2.0 * 3.14159265358979 * 100.0 / 48000.0);
  double y1 = 0, y2 = 0, hiss = 0;
  for (std::size_t i = 0; i < n; ++i) {
    y1 = k * y1 + (1 - k) * rng.next();
    y2 = k * y2 + (1 - k) * y1;
    hiss = 0.7 * hiss + 0.3 * rng.next();
    const double db =
        8.5 * std::sin(2.0 * 3.14159265358979 * static_cast<double>(i) / 48000.0 / 2.7);
    s[i] = static_cast<float>((y2 * 40.0 + hiss * 0.2) * std::pow(10.0, db / 20.0));
  }
  return s;
}

// Clicks every 83 to 208 ms, each a burst of white noise decaying over about 6 ms, ±6 dB apart,
// over a faint hiss.
std::vector<float> key_clicks(std::size_t n, std::uint32_t seed) {
  std::vector<float> s(n);
  Lcg rng{seed};
  std::size_t next = 2000, since = 0;
  double level = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == next) {
      level = std::pow(10.0, rng.next() * 12.0 / 20.0);
      next += 4000 + static_cast<std::size_t>((rng.next() + 0.5f) * 6000.0f);
      since = 0;
    }
    const double burst = level * std::exp(-static_cast<double>(since++) / 300.0);
    s[i] = static_cast<float>(burst * rng.next() + 0.002 * rng.next());
  }
  return s;
}

// Share of the energy that the voice hook's own 250 Hz high-pass lets through.
double share_above_250_hz(std::span<const float> s) {
  const float b0 = 0.9771256f, b1 = -1.9542512f, b2 = 0.9771256f, a1 = -1.9537278f,
              a2 = 0.95477456f;
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  double high = 0;
  for (float x : s) {
    const float y = ((b0 * x + b1 * x1) + b2 * x2) - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    high += static_cast<double>(y) * y;
  }
  return high / energy(s);
}

// Loudest over quietest 100 ms of `s`, in dB.
double level_swing_db(std::span<const float> s) {
  double lo = 1e300, hi = 0;
  for (std::size_t at = 0; at + 4800 <= s.size(); at += 4800) {
    const double e = energy(s.subspan(at, 4800));
    lo = std::min(lo, e);
    hi = std::max(hi, e);
  }
  return 10.0 * std::log10(hi / lo);
}

// SNR of `out` against `clean` after a least-squares gain.
double snr_db(std::span<const float> out, std::span<const float> clean) {
  double cross = 0;
  for (std::size_t i = 0; i < clean.size(); ++i) cross += static_cast<double>(out[i]) * clean[i];
  const double g = cross / energy(clean);
  double err = 0;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const double d = out[i] - g * clean[i];
    err += d * d;
  }
  return 10.0 * std::log10(g * g * energy(clean) / err);
}

struct NoiseCase {
  const char* name;
  std::vector<float> (*make)(std::size_t, std::uint32_t);
  std::uint32_t first_seed;
  bool room;  // the room-noise properties are checked on the fixture
  // Bounds on how far the pauses fall: their median over the seeds, and every seed's.
  double min_median_pause_drop_db;
  double min_pause_drop_db;
};

// What one run of the stage over speech in noise gives.
struct Figures {
  double before = 0, after = 0;  // SNR in dB
  double pause_drop = 0;         // dB by which the pauses' energy fell
  double open_share = 0;         // of the speech frames, those with the gate open
  double closed_share = 0;       // of the pause frames, those with the gate shut
  std::size_t pause_frames = 0;
  std::size_t lag = 0;  // where the output matches the clean speech best (first seed only)
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double frame_energy(std::span<const float> s, std::size_t f) {
  return energy(s.subspan(f * frame_length, frame_length));
}

// Where, within twice the stage's delay, the output matches the clean speech best.
std::size_t best_lag(const std::vector<float>& out, const std::vector<float>& clean) {
  std::size_t lag = 0;
  double best = -1e300;
  for (std::size_t l = 0; l <= 2 * stage_delay; l += 1) {
    double cross = 0;
    for (std::size_t i = 0; i + l < out.size(); i += 4) cross += double(out[i + l]) * clean[i];
    if (cross > best) {
      best = cross;
      lag = l;
    }
  }
  return lag;
}

// One run of the stage at full amount over the clean speech with `noise` added at 6 dB SNR;
// `speech` and `pause` mark the clean speech's frames.
Figures run_stage(const std::vector<float>& clean, const std::vector<bool>& speech,
                  const std::vector<bool>& pause, const std::vector<float>& noise,
                  const SuppressorFactory& factory, bool find_lag) {
  const std::size_t frames = clean.size() / frame_length;
  Figures fig;
  const double scale = std::sqrt(energy(clean) / energy(noise) / std::pow(10.0, 0.6));
  std::vector<float> noisy(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) noisy[i] = clean[i] + noise[i] * scale;

  Cells cells;
  cells.amount->store(1.0f);
  auto vp = make_processor(cells, factory);
  std::vector<float> out = noisy;
  std::vector<float> gate(frames, 0.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    vp->process(out.data() + f * frame_length, frame_length, 1);
    gate[f] = vp->gate();
  }

  if (find_lag) fig.lag = best_lag(out, clean);

  const std::size_t n = clean.size() - stage_delay;
  fig.before = snr_db(std::span(noisy).first(n), std::span(clean).first(n));
  fig.after = snr_db(std::span(out).subspan(stage_delay, n), std::span(clean).first(n));
  // The gate of step k + 2 shapes the output of input frame k.
  double pause_in = 0, pause_out = 0;
  std::size_t speech_frames = 0, open = 0, closed = 0;
  for (std::size_t f = 0; f + 3 < frames; ++f) {
    if (speech[f]) {
      ++speech_frames;
      if (gate[f + 2] > 0.5f) ++open;
    }
    if (pause[f]) {
      ++fig.pause_frames;
      if (gate[f + 2] <= 0.5f) ++closed;
      pause_in += frame_energy(noisy, f);
      pause_out += energy(std::span(out).subspan(f * frame_length + stage_delay, frame_length));
    }
  }
  // Infinite when the gate has shut every pause to silence.
  fig.pause_drop = pause_out > 0 ? 10.0 * std::log10(pause_in / pause_out) : INFINITY;
  fig.open_share = static_cast<double>(open) / static_cast<double>(speech_frames);
  fig.closed_share = static_cast<double>(closed) / static_cast<double>(fig.pause_frames);
  return fig;
}

}  // namespace

TEST(FocusSpeech, RnnoiseStageCleansSpeechInNonStationaryNoise) {
  const auto clean = clean_speech();
  ASSERT_GT(clean.size(), 4u * 48000u) << "no test speech in " << FOCUS_TEST_SPEECH;
  const std::size_t frames = clean.size() / frame_length;
  double loudest = 0;
  for (std::size_t f = 0; f < frames; ++f) loudest = std::max(loudest, frame_energy(clean, f));
  // Speech frames: within 30 dB of the loudest. Pause frames: every frame with no speech at all,
  // also those right after speech, where the gate's hold and fall still run.
  std::vector<bool> speech(frames), pause(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const double e = frame_energy(clean, f);
    speech[f] = e >= loudest * 1e-3;
    pause[f] = e <= loudest * 1e-6;
  }

  auto factory = make_rnnoise_suppressor_factory();
  ASSERT_TRUE(factory) << factory.error();

  for (const NoiseCase& c : {NoiseCase{"room rumble", rumble, 777, true, 28.0, 25.0},
                             NoiseCase{"key clicks", key_clicks, 4242, false, 20.0, 15.0}}) {
    SCOPED_TRACE(c.name);
    std::vector<double> gains, drops, opens, closes;
    for (std::uint32_t k = 0; k < seed_count; ++k) {
      const std::uint32_t seed = c.first_seed + k * 1000003u;
      std::vector<float> noise = c.make(clean.size(), seed);
      if (c.room) {
        EXPECT_LT(share_above_250_hz(noise), 0.25) << seed;
        // Its 17 dB swing, and the draw's own spread over 100 ms windows.
        const double swing = level_swing_db(noise);
        EXPECT_GE(swing, 15.0) << seed;
        EXPECT_LE(swing, 23.0) << seed;
      }
      const Figures fig = run_stage(clean, speech, pause, noise, *factory, k == 0);
      if (k == 0) {
        EXPECT_EQ(fig.lag, stage_delay);
      }
      std::printf(
          "%s, seed %u: SNR %.2f dB before, %.2f dB after (gain %.2f dB); pauses %.1f dB lower;"
          " gate open on %.1f%% of the speech frames, shut on %.1f%% of %zu pause frames\n",
          c.name, seed, fig.before, fig.after, fig.after - fig.before, fig.pause_drop,
          100.0 * fig.open_share, 100.0 * fig.closed_share, fig.pause_frames);
      EXPECT_NEAR(fig.before, 6.0, 0.2) << seed;
      EXPECT_GT(fig.pause_frames, 200u);
      gains.push_back(fig.after - fig.before);
      drops.push_back(fig.pause_drop);
      opens.push_back(fig.open_share);
      closes.push_back(fig.closed_share);
    }
    std::printf(
        "%s, median of %u seeds: gain %.2f dB, pauses %.1f dB lower, open %.1f%%, shut %.1f%%\n",
        c.name, seed_count, median(gains), median(drops), 100.0 * median(opens),
        100.0 * median(closes));
    EXPECT_GE(median(gains), min_median_gain_db);
    EXPECT_GE(*std::min_element(gains.begin(), gains.end()), min_gain_db);
    EXPECT_GE(median(drops), c.min_median_pause_drop_db);
    EXPECT_GE(*std::min_element(drops.begin(), drops.end()), c.min_pause_drop_db);
    EXPECT_GE(median(opens), 0.95);
    EXPECT_GE(median(closes), min_median_shut_share);
  }
}
