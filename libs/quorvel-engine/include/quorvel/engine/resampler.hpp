#pragma once
// Drift-correcting reader of a sample ring.
//
// The two ends of a ring run on different clocks at the same nominal rate, so the ring would slowly
// fill up or run dry. A `Resampler` keeps its ring near a target fill by playing it back very
// slightly faster or slower (at most +/-0.1 %), interpolating between frames with a Catmull-Rom
// cubic. A proportional-integral loop, run once per pulled block on a smoothed fill error, sets the
// ratio correction; the gains make a critically damped loop with a natural angular frequency of
// 2*pi/90 rad/s. The reader also primes the ring to the target before playing, drops the backlog
// when the ring is far too full (a resync) and plays silence when it runs dry (an underrun).
//
// One render thread owns a resampler; nothing here allocates, locks or waits.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "quorvel/engine/error.hpp"
#include "quorvel/engine/ring.hpp"

namespace quorvel::engine {

// Saturating conversions used wherever a float meets an integer: NaN gives 0.
std::uint64_t saturating_u64(double value);
std::int64_t saturating_i64(double value);

class Resampler {
 public:
  // Frames of interpolator history per channel, and channels one ring frame may hold.
  static constexpr std::size_t history_frames = 4;
  static constexpr std::size_t max_channels = 8;
  // The ratio correction never leaves +/- this.
  static constexpr double max_correction = 0.001;

  // A reader of `consumer` whose frames hold `ring_channels` samples (0 counts as 1) at `rate` Hz,
  // aiming at `target` frames. More than `max_channels` channels, or a rate that is not a positive
  // finite number, is refused with a format error: such a ring cannot be read frame by frame.
  static std::expected<Resampler, EngineError> create(RingConsumer consumer,
                                                      std::uint64_t ring_channels, double rate,
                                                      double target);

  Resampler(Resampler&&) noexcept = default;
  Resampler& operator=(Resampler&&) noexcept = default;

  // The wanted ring fill in frames; callers set it before every pull. NaN counts as 0 and
  // infinities are held to a large finite value, so a bad target cannot poison the loop.
  void set_target(double frames);
  double target() const { return target_; }

  // Fills `len` interleaved samples at `channels` output channels (0 counts as 1). Output channel i
  // takes ring channel i modulo the ring's channel count. A trailing partial frame is left as it
  // was.
  void pull(float* out, std::size_t len, std::size_t channels);

  // Moves one whole ring frame into the history; false (changing nothing) when the ring holds less
  // than one whole frame.
  bool advance();

  // Ring fill in whole frames, as seen now.
  std::uint64_t fill_frames() { return consumer_.fill() / ring_channels_; }

  std::uint64_t ring_channels() const { return ring_channels_; }
  double rate() const { return rate_; }
  double correction() const { return correction_; }
  double integral() const { return integral_; }
  double smoothed_error() const { return smoothed_error_; }
  double position() const { return position_; }
  bool primed() const { return primed_; }
  std::uint64_t underruns() const { return underruns_; }
  std::uint64_t resyncs() const { return resyncs_; }

  RingConsumer& consumer() { return consumer_; }

  // The interpolator, in 32-bit float: p1 at t = 0, p2 at t = 1.
  static float catmull_rom(float p0, float p1, float p2, float p3, float t) {
    return p1 + t * (0.5f * (p2 - p0) + t * ((p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3) +
                                             t * (1.5f * (p1 - p2) + 0.5f * (p3 - p0))));
  }

 private:
  Resampler(RingConsumer consumer, std::uint64_t ring_channels, double rate, double target);

  void prime();

  RingConsumer consumer_;
  std::uint64_t ring_channels_;
  double rate_;
  double target_ = 0.0;
  // history_[k][ch]: taps p0..p3; p1 is the frame being played.
  std::array<std::array<float, max_channels>, history_frames> history_{};
  double position_ = 0.0;
  double correction_ = 0.0;
  double integral_ = 0.0;
  double smoothed_error_ = 0.0;
  std::uint64_t underruns_ = 0;
  std::uint64_t resyncs_ = 0;
  double kp_;
  double ki_;
  bool primed_ = false;
};

}  // namespace quorvel::engine
