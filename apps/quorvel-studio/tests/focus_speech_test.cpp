// Speech in non-stationary noise through the voice hook with the real RNNoise suppressor, at the
// default amount (1: gate × suppressed signal alone). The speech is two sentences made with
// espeak-ng at build time (the same files under wine); the noise is made here from integers and
// mixed in at +6 dB SNR:
// - room rumble: most of its energy below 250 Hz, its level swinging by 17 dB;
// - key clicks: short broadband bursts at uneven intervals.
// The output is aligned with the clean speech by the stage's delay, which is checked first.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "focus_support.hpp"

using namespace focus_test;

namespace {

constexpr std::size_t stage_delay = 1440;
// Frames that the gate may still hold open after speech: its hold (25 frames) and its fall (6).
constexpr std::size_t gate_tail_frames = 32;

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
std::vector<float> rumble(std::size_t n) {
  std::vector<float> s(n);
  Lcg rng{777};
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
std::vector<float> key_clicks(std::size_t n) {
  std::vector<float> s(n);
  Lcg rng{4242};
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
  std::vector<float> (*make)(std::size_t);
  bool room;  // the room-noise properties are checked on the fixture
};

}  // namespace

TEST(FocusSpeech, RnnoiseStageCleansSpeechInNonStationaryNoise) {
  const auto clean = clean_speech();
  ASSERT_GT(clean.size(), 4u * 48000u) << "no test speech in " << FOCUS_TEST_SPEECH;
  const std::size_t frames = clean.size() / frame_length;
  auto frame_energy = [&](std::span<const float> s, std::size_t f) {
    return energy(s.subspan(f * frame_length, frame_length));
  };
  double loudest = 0;
  for (std::size_t f = 0; f < frames; ++f) loudest = std::max(loudest, frame_energy(clean, f));
  // Speech frames: within 30 dB of the loudest. Noise-only frames: no speech at all, and far
  // enough from the last speech for the gate's hold and fall to have run out.
  std::vector<bool> speech(frames), noise_only(frames);
  std::size_t last_voiced = 0;
  bool any_voiced = false;
  for (std::size_t f = 0; f < frames; ++f) {
    const double e = frame_energy(clean, f);
    speech[f] = e >= loudest * 1e-3;
    if (e > loudest * 1e-6) {
      last_voiced = f;
      any_voiced = true;
    }
    noise_only[f] = !any_voiced ? e <= loudest * 1e-6 : f - last_voiced > gate_tail_frames;
  }

  auto factory = make_rnnoise_suppressor_factory();
  ASSERT_TRUE(factory) << factory.error();
  for (const NoiseCase& c :
       {NoiseCase{"room rumble", rumble, true}, NoiseCase{"key clicks", key_clicks, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<float> noise = c.make(clean.size());
    if (c.room) {
      EXPECT_LT(share_above_250_hz(noise), 0.25);
      const double swing = level_swing_db(noise);
      EXPECT_GE(swing, 15.0);
      EXPECT_LE(swing, 20.0);
    }
    const double scale = std::sqrt(energy(clean) / energy(noise) / std::pow(10.0, 0.6));
    std::vector<float> noisy(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) noisy[i] = clean[i] + noise[i] * scale;

    Cells cells;
    cells.amount->store(1.0f);
    auto vp = make_processor(cells, *factory);
    std::vector<float> out = noisy;
    std::vector<float> gate(frames, 0.0f);
    for (std::size_t f = 0; f < frames; ++f) {
      vp->process(out.data() + f * frame_length, frame_length, 1);
      gate[f] = vp->gate();
    }

    // The stage's delay: where the output matches the clean speech best.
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
    EXPECT_EQ(lag, stage_delay);

    const std::size_t n = clean.size() - stage_delay;
    const double before = snr_db(std::span(noisy).first(n), std::span(clean).first(n));
    const double after = snr_db(std::span(out).subspan(stage_delay, n), std::span(clean).first(n));
    // The gate of step k + 2 shapes the output of input frame k.
    double pause_in = 0, pause_out = 0;
    std::size_t speech_frames = 0, open = 0, quiet_frames = 0, closed = 0;
    for (std::size_t f = 0; f + 3 < frames; ++f) {
      if (speech[f]) {
        ++speech_frames;
        if (gate[f + 2] > 0.5f) ++open;
      }
      if (noise_only[f]) {
        ++quiet_frames;
        if (gate[f + 2] <= 0.5f) ++closed;
        pause_in += frame_energy(noisy, f);
        pause_out += energy(std::span(out).subspan(f * frame_length + stage_delay, frame_length));
      }
    }
    // Infinite when the gate has shut the pauses to silence.
    const double pause_drop = pause_out > 0 ? 10.0 * std::log10(pause_in / pause_out) : INFINITY;
    const double open_share = static_cast<double>(open) / static_cast<double>(speech_frames);
    const double closed_share = static_cast<double>(closed) / static_cast<double>(quiet_frames);
    std::printf(
        "%s: SNR %.2f dB before, %.2f dB after (gain %.2f dB); pauses %.1f dB lower; gate open on"
        " %.1f%% of %zu speech frames, closed on %.1f%% of %zu noise-only frames\n",
        c.name, before, after, after - before, pause_drop, 100.0 * open_share, speech_frames,
        100.0 * closed_share, quiet_frames);
    EXPECT_NEAR(before, 6.0, 0.2);
    EXPECT_GE(after - before, 8.0);
    EXPECT_GE(pause_drop, 25.0);
    EXPECT_GE(closed_share, 0.80);
    EXPECT_GE(open_share, 0.95);
    EXPECT_GT(quiet_frames, 100u);
  }
}
