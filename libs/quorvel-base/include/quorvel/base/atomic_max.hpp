#pragma once
// Lock-free maxima for counters and meters that real-time threads raise and others read: the
// slowest block time of a stream or a plug-in, the peak level of a meter.
#include <atomic>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace quorvel::base {

// Raises `cell` to `value` when that is larger; a cell that already holds as much is left alone.
template <std::unsigned_integral T>
inline void raise_max(std::atomic<T>& cell, T value) {
  T current = cell.load(std::memory_order_relaxed);
  while (current < value &&
         !cell.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

// Raises a cell that holds the 32-bit pattern of a non-negative float to `value` when that is
// larger. The patterns of non-negative floats order as unsigned integers the way the floats do, so
// the comparison is one of patterns. Meant for non-negative values only (peak levels).
inline void raise_max_f32(std::atomic<std::uint32_t>& bits, float value) {
  raise_max(bits, std::bit_cast<std::uint32_t>(value));
}

// Whether the magnitude `a` of a sample counts for a peak meter: not-a-number and infinities do
// not (a meter shows a level, never a fault; what is not finite is silenced on the way out).
inline bool meters_as_level(float a) {
  return a <= std::numeric_limits<float>::max();  // false for NaN and for infinities
}

// Largest magnitude of samples first, first + stride, ... below n (0 for none); samples that are
// not finite are skipped.
inline float peak_of(const float* samples, std::size_t n, std::size_t first = 0,
                     std::size_t stride = 1) {
  float peak = 0.0f;
  for (std::size_t i = first; i < n; i += stride) {
    const float a = std::fabs(samples[i]);
    if (a > peak && meters_as_level(a)) peak = a;
  }
  return peak;
}

}  // namespace quorvel::base
