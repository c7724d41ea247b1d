#pragma once
// The recurrent noise suppressor of the voice hook: 480-sample frames at 48,000 Hz in 16-bit
// scale (±32,768), a speech probability per frame, and an output that lags its input by exactly
// one frame (the output of frame n is the denoised frame n - 1).
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "quorvel/studio/focus/focus_ring.hpp"

namespace quorvel::studio::focus {

class Suppressor {
 public:
  virtual ~Suppressor() = default;
  // Denoises `in` into `out` (same scale) and returns the speech probability of the frame, 0..1.
  // Real-time safe: no allocation, no lock.
  virtual float process(std::span<float, frame_length> out,
                        std::span<const float, frame_length> in) = 0;
};

// Makes a fresh suppressor state; called when the voice hook (re)initialises its focus stage.
// Returns nullptr when no state could be made (the hook then passes the frame through).
using SuppressorFactory = std::function<std::unique_ptr<Suppressor>()>;

// speexdsp's preprocessor: denoise on at -30 dB, no AGC, the speech probability from GET_PROB.
// The factory measures the preprocessor's own delay once, with an impulse, and tops each state's
// output up to exactly one frame; it fails when that delay is longer than a frame.
std::expected<SuppressorFactory, std::string> make_speex_suppressor_factory();

// Float in 16-bit scale to a 16-bit sample: rounded to nearest and clamped, so +32,768 (a full-
// scale +1.0) gives 32,767 instead of wrapping.
std::int16_t to_int16_sample(float scaled);

}  // namespace quorvel::studio::focus
