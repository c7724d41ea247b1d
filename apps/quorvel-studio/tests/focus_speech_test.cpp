// Offline speech through the voice hook with the real speexdsp suppressor: a sentence made with
// espeak-ng, at 48 kHz, plus white noise (fixed seed) at 5 dB SNR. Prints the SNR before and
// after (the clean reference aligned by 1,440 samples, least-squares gain) and the share of
// speech frames with the gate open; fails when the SNR does not improve. Linux only: the speech
// is made with Debian's tools, and the same code runs under wine in the other focus tests.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "focus_support.hpp"

using namespace focus_test;

namespace {

// A private folder (mode 0700) removed at the end.
struct PrivateDir {
  std::filesystem::path path;
  PrivateDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "focus-speech-XXXXXX").string();
#ifdef _WIN32
    path = std::filesystem::path(tmpl.substr(0, tmpl.size() - 6) +
                                 std::to_string(::GetCurrentProcessId()));
    std::filesystem::create_directories(path);
#else
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
#endif
  }
  ~PrivateDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

std::vector<float> synthesise(const std::filesystem::path& dir) {
  const auto wav = dir / "speech.wav";
  const auto raw = dir / "speech.f32";
  const std::string say =
      "espeak-ng -v en -s 150 -w '" + wav.string() +
      "' 'Please call Stella. Ask her to bring these things with her from the store.'";
  const std::string convert =
      "sox '" + wav.string() + "' -r 48000 -c 1 -t f32 -e floating-point '" + raw.string() + "'";
  if (std::system(say.c_str()) != 0 || std::system(convert.c_str()) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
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

}  // namespace

TEST(FocusSpeech, SpeexStageImprovesTheSnrOfNoisySpeech) {
  PrivateDir dir;
  ASSERT_FALSE(dir.path.empty());
  auto speech = synthesise(dir.path);
  ASSERT_GT(speech.size(), 48000u) << "espeak-ng or sox failed";
  float peak = 0;
  for (float x : speech) peak = std::max(peak, std::abs(x));
  // One second of noise alone first, so the suppressor learns it; then the sentence.
  std::vector<float> clean(48000, 0.0f);
  for (float x : speech) clean.push_back(x * 0.5f / peak);
  clean.resize((clean.size() / 480 + 4) * 480, 0.0f);

  const double noise_power =
      energy(clean) / static_cast<double>(clean.size()) / std::pow(10.0, 0.5);
  std::mt19937 rng(1234);
  std::normal_distribution<float> gauss(0.0f, static_cast<float>(std::sqrt(noise_power)));
  std::vector<float> noisy(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) noisy[i] = clean[i] + gauss(rng);

  const std::size_t frames = clean.size() / 480;
  double max_frame = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    max_frame = std::max(max_frame, energy(std::span(clean).subspan(f * 480, 480)));
  }

  auto factory = make_speex_suppressor_factory();
  ASSERT_TRUE(factory) << factory.error();
  const std::size_t n = clean.size() - 1440;
  const double before = snr_db(std::span(noisy).first(n), std::span(clean).first(n));
  for (float amount : {0.5f, 1.0f}) {
    Cells cells;
    cells.amount->store(amount);
    auto vp = make_processor(cells, *factory);
    std::vector<float> out = noisy;
    std::vector<float> gate(frames, 0.0f);
    for (std::size_t f = 0; f < frames; ++f) {
      vp->process(out.data() + f * 480, 480, 1);
      gate[f] = vp->gate();
    }
    const double after = snr_db(std::span(out).subspan(1440, n), std::span(clean).first(n));
    // The gate of step k + 2 shapes the output of input frame k.
    std::size_t speech_frames = 0;
    std::size_t open = 0;
    std::size_t quiet_frames = 0;
    std::size_t quiet_open = 0;
    for (std::size_t f = 0; f + 2 < frames; ++f) {
      const bool is_speech = energy(std::span(clean).subspan(f * 480, 480)) >= max_frame * 1e-3;
      (is_speech ? speech_frames : quiet_frames) += 1;
      if (gate[f + 2] > 0.5f) (is_speech ? open : quiet_open) += 1;
    }
    const double share = static_cast<double>(open) / static_cast<double>(speech_frames);
    std::printf(
        "amount %.1f: SNR %.2f dB before, %.2f dB after; gate open on %.0f%% of %zu speech frames"
        " (%.0f%% of %zu other frames)\n",
        amount, before, after, 100.0 * share, speech_frames,
        100.0 * static_cast<double>(quiet_open) / static_cast<double>(quiet_frames), quiet_frames);
    EXPECT_GT(after, before) << "amount " << amount;
  }
}
#endif
