// The suppressor over speexdsp's preprocessor.
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "quorvel/studio/focus/suppressor.hpp"

namespace quorvel::studio::focus {

// The NaN test comes first because std::clamp passes a NaN through and std::lrint has no defined
// result for one. Clamping before rounding keeps the cast in range: 40000 becomes 32767. Halves
// follow the current rounding mode, by default to the even neighbour, so 2.5 gives 2.
std::int16_t to_int16_sample(float scaled) {
  if (!(scaled == scaled)) return 0;  // NaN
  const float clamped = std::clamp(scaled, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(std::lrint(clamped));
}

namespace {

constexpr int sample_rate = 48000;
constexpr int noise_suppress_db = -30;

// Owns one preprocessor state. `state` stays null when the library cannot make one, and run() must
// not be called then. Copying is deleted because two owners would destroy the same state twice.
struct SpeexState {
  SpeexPreprocessState* state = nullptr;
  SpeexState() {
    state = speex_preprocess_state_init(static_cast<int>(frame_length), sample_rate);
    if (state == nullptr) return;
    int on = 1;
    int off = 0;
    int suppress = noise_suppress_db;
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
    // The boolean detector stays off: the probability below is computed without it, and
    // switching it on only prints a warning on standard error.
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  }
  SpeexState(const SpeexState&) = delete;
  SpeexState& operator=(const SpeexState&) = delete;
  ~SpeexState() {
    if (state != nullptr) speex_preprocess_state_destroy(state);
  }
  // One frame in place; returns the speech probability 0..1.
  float run(std::array<spx_int16_t, frame_length>& frame) {
    speex_preprocess_run(state, frame.data());
    int percent = 0;
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_GET_PROB, &percent);
    return static_cast<float>(std::clamp(percent, 0, 100)) / 100.0f;
  }
};

// The preprocessor's own delay in samples: where an impulse comes out again.
std::size_t measure_delay() {
  SpeexState probe;
  if (probe.state == nullptr) return frame_length + 1;
  int off = 0;
  // Denoising could reduce the impulse and move the measured peak, so the probe runs without it.
  speex_preprocess_ctl(probe.state, SPEEX_PREPROCESS_SET_DENOISE, &off);
  // With 480-sample frames this is 580: sample 100 of frame 1, which leaves three later frames for
  // the impulse to come out in.
  constexpr std::size_t at = frame_length + 100;
  std::size_t best = 0;
  int best_value = 0;
  std::array<spx_int16_t, frame_length> frame{};
  for (std::size_t n = 0; n < 5; ++n) {
    frame.fill(0);
    if (n == at / frame_length) frame[at % frame_length] = 20000;
    probe.run(frame);
    for (std::size_t i = 0; i < frame_length; ++i) {
      if (std::abs(frame[i]) > best_value) {
        best_value = std::abs(frame[i]);
        best = n * frame_length + i;
      }
    }
  }
  // A peak at 1060 gives a delay of 480. If nothing came out, `best` is still 0, below `at`, and
  // the result is one the factory rejects.
  return best >= at ? best - at : frame_length + 1;
}

class SpeexSuppressor final : public Suppressor {
 public:
  // `top_up`: extra delay, in samples, that brings the preprocessor's own to one frame.
  explicit SpeexSuppressor(std::size_t top_up) : top_up_(top_up) {}
  bool ok() const { return speex_.state != nullptr; }

  float process(std::span<float, frame_length> out,
                std::span<const float, frame_length> in) override {
    for (std::size_t i = 0; i < frame_length; ++i) work_[i] = to_int16_sample(in[i]);
    const float probability = speex_.run(work_);
    for (std::size_t i = 0; i < frame_length; ++i) {
      const float sample = static_cast<float>(work_[i]);
      if (top_up_ == 0) {
        out[i] = sample;
      } else {
        // Reading the slot before overwriting it delays each sample by exactly top_up_ samples;
        // the first top_up_ outputs are the ring's initial zeros. top_up_ is at most frame_length,
        // so the index stays inside delay_.
        out[i] = delay_[delay_at_];
        delay_[delay_at_] = sample;
        delay_at_ = delay_at_ + 1 == top_up_ ? 0 : delay_at_ + 1;
      }
    }
    return probability;
  }

 private:
  SpeexState speex_;
  std::size_t top_up_;
  std::array<spx_int16_t, frame_length> work_{};
  std::array<float, frame_length> delay_{};
  std::size_t delay_at_ = 0;
};

}  // namespace

std::expected<SuppressorFactory, std::string> make_speex_suppressor_factory() {
  const std::size_t own = measure_delay();
  // This check also keeps the unsigned subtraction below from wrapping. A delay of exactly one
  // frame leaves a top-up of 0, and process() then bypasses the ring.
  if (own > frame_length)
    return std::unexpected(std::string("speexdsp: delay longer than a frame"));
  const std::size_t top_up = frame_length - own;
  return SuppressorFactory([top_up]() -> std::unique_ptr<Suppressor> {
    auto suppressor = std::make_unique<SpeexSuppressor>(top_up);
    if (!suppressor->ok()) return nullptr;
    return suppressor;
  });
}

}  // namespace quorvel::studio::focus
