#pragma once
// Peak limiter of the voice path's outputs: instant attack, exponential release.
//
// The buffer is handled one frame at a time. When the frame's peak times the current gain would
// pass the threshold, the gain drops at once to threshold / peak; otherwise it recovers towards 1
// by `release` of the remaining distance per frame. The gain used on a frame never lets that frame
// pass the threshold, so the threshold is a hard ceiling. Samples that are not finite (not-a-number
// and infinities) count towards no frame's peak: they leave the gain as it was, and the output's
// last guard (silence_non_finite) turns them into silence.
#include <cstddef>
#include <cstdint>

namespace quorvel::engine {

class Limiter {
 public:
  static constexpr float default_threshold = 0.891f;

  // Release coefficient for a release time constant of 0.15 s at `rate` Hz, in 32-bit float:
  // 1 - e^(-1 / (0.15 * rate)).
  static float release_coefficient(std::uint32_t rate);

  explicit Limiter(float release, float threshold = default_threshold)
      : release_(release), threshold_(threshold) {}

  // Limits `len` interleaved samples of `channels` channels (0 counts as 1) in place. Samples that
  // are not finite do not count towards a frame's peak.
  void process(float* samples, std::size_t len, std::size_t channels);

  float gain() const { return gain_; }
  float release() const { return release_; }
  float threshold() const { return threshold_; }

 private:
  float gain_ = 1.0f;
  float release_;
  float threshold_;
};

// The last step before a buffer goes to a device: every sample that is not finite (not-a-number,
// an infinity) becomes 0. Returns whether there was one, for the caller to count the block as a
// glitch. Real-time safe.
bool silence_non_finite(float* samples, std::size_t len);

}  // namespace quorvel::engine
