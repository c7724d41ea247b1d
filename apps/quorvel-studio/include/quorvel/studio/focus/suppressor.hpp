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

// RNNoise: the speech probability is the one `rnnoise_process_frame` returns. The factory
// measures RNNoise's own delay once, with a click on a voiced probe, and tops each state's output
// up to exactly one frame; it fails when that delay is longer than a frame.
std::expected<SuppressorFactory, std::string> make_rnnoise_suppressor_factory();

}  // namespace quorvel::studio::focus
