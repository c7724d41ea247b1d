/*
 * Turns a ring filled on one clock into device blocks on another by reading it with a fractional
 * step and interpolating. pull() is the entry: it compares the fill with the target, derives a
 * rate correction from the smoothed error, and lets advance() shift ring frames into a four-frame
 * history. Until primed it gives silence; running dry or overfull clears the primed state, so the
 * loop starts again near its target.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "quorvel/engine/resampler.hpp"

namespace quorvel::engine {

namespace {

// 2*pi/45 and (2*pi/90)^2, divided by the rate: a critically damped loop, natural angular
// frequency 2*pi/90 rad/s, on an error measured in frames.
constexpr double kp_numerator = 0.13962634015954636;
constexpr double ki_numerator = 0.004873878716587337;

// Largest target accepted: far beyond any ring, small enough that the loop arithmetic stays finite.
constexpr double max_target = 1e15;

}  // namespace

// Casting a double outside the integer's range is undefined in C++, so both ends are cut first.
// The limit is 2^64 itself, because the largest 64-bit integer has no exact double.
std::uint64_t saturating_u64(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::int64_t saturating_i64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::expected<Resampler, EngineError> Resampler::create(RingConsumer consumer,
                                                        std::uint64_t ring_channels, double rate,
                                                        double target) {
  if (ring_channels == 0) ring_channels = 1;
  if (ring_channels > max_channels) {
    return std::unexpected(EngineError::format(fmt::format(
        "a stream of {} channels cannot be resampled; at most {} channels are supported",
        ring_channels, max_channels)));
  }
  if (!std::isfinite(rate) || rate <= 0.0) {
    return std::unexpected(
        EngineError::format(fmt::format("a sample rate of {} Hz cannot be resampled", rate)));
  }
  return Resampler(std::move(consumer), ring_channels, rate, target);
}

Resampler::Resampler(RingConsumer consumer, std::uint64_t ring_channels, double rate, double target)
    : consumer_(std::move(consumer)),
      ring_channels_(ring_channels),
      rate_(rate),
      kp_(kp_numerator / rate),
      ki_(ki_numerator / rate) {
  set_target(target);
}

void Resampler::set_target(double frames) {
  if (std::isnan(frames)) frames = 0.0;
  target_ = std::clamp(frames, -max_target, max_target);
}

bool Resampler::advance() {
  if (consumer_.cached_fill() < ring_channels_ && consumer_.fill() < ring_channels_) return false;
  history_[0] = history_[1];
  history_[1] = history_[2];
  history_[2] = history_[3];
  for (std::uint64_t ch = 0; ch < ring_channels_; ++ch) history_[3][ch] = consumer_.pop().value_or(0.0f);
  return true;
}

void Resampler::prime() {
  history_ = {};
  position_ = 0.0;
  integral_ = 0.0;
  // Three frames in: p1, p2, p3 hold the oldest kept frames and playback starts at p1.
  advance();
  advance();
  advance();
}

void Resampler::pull(float* out, std::size_t len, std::size_t channels) {
  const std::size_t c = channels == 0 ? 1 : channels;
  const std::size_t frames = len / c;
  const double block_seconds = static_cast<double>(frames) / rate_;

  std::uint64_t fill = fill_frames();
  // At 48000 Hz with a target of 960 the limit is 2400 + 2880 = 5280 frames. Clearing primed_
  // sends this same call through the skip below, which cuts the delay at once.
  if (primed_ && static_cast<double>(fill) > 0.05 * rate_ + 3.0 * target_) {
    ++resyncs_;
    primed_ = false;
  }
  if (!primed_) {
    if (static_cast<double>(fill) < target_) {
      std::fill_n(out, len, 0.0f);
      return;
    }
    const std::uint64_t keep = saturating_u64(target_);
    // The oldest frames go: a fill of 5000 with a target of 960 skips 4040 frames, times the
    // channels since the ring counts samples.
    if (fill > keep) consumer_.skip((fill - keep) * ring_channels_);
    primed_ = true;
    fill = fill_frames();
    smoothed_error_ = static_cast<double>(fill) - target_;
    prime();
  }

  const double error = static_cast<double>(fill) - target_;
  // Low-pass with a time constant of 3 seconds: 480 frames at 48000 Hz are 0.01 s and close 1/300
  // of the gap. The cap at 1 keeps a very long block from overshooting.
  smoothed_error_ += (error - smoothed_error_) * std::min(block_seconds / 3.0, 1.0);
  const double u = ki_ * integral_ + kp_ * smoothed_error_;
  if (std::isfinite(u)) {
    correction_ = std::clamp(u, -max_correction, max_correction);
    // The integral only grows while the correction is not held at its limit.
    if (u == correction_) integral_ += block_seconds * smoothed_error_;
  } else {
    // Cannot happen with a finite target and rate; never let it stick if it does.
    correction_ = 0.0;
    integral_ = 0.0;
    smoothed_error_ = std::isfinite(error) ? error : 0.0;
  }
  if (len < c) return;

  // A positive correction gives a step above 1, which uses up ring frames faster than it makes
  // output frames and so lowers the fill.
  const double step = 1.0 + correction_;
  const std::uint64_t rc = ring_channels_;
  for (std::size_t f = 0; f < frames; ++f) {
    const float t = static_cast<float>(position_);
    float* frame = out + f * c;
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < c; ++i) {
      frame[i] = catmull_rom(history_[0][h], history_[1][h], history_[2][h], history_[3][h], t);
      // Ring channels repeat across the output: two of them fill four as 0, 1, 0, 1.
      if (++h == rc) h = 0;
    }
    position_ += step;
    while (position_ >= 1.0) {
      position_ -= 1.0;
      if (!advance()) {
        // Frame f is already written, so the silence starts at f + 1. The next call waits for the
        // fill to reach the target again.
        ++underruns_;
        primed_ = false;
        std::fill(out + (f + 1) * c, out + len, 0.0f);
        return;
      }
    }
  }
}

}  // namespace quorvel::engine
