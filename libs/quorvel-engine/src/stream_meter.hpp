#pragma once
// The per-block bookkeeping of a stream's audio thread, shared by the WASAPI and ASIO streams: the
// peak meters of the first eight channels and the block counters. Real-time safe: no allocation,
// no lock.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "quorvel/base/atomic_max.hpp"
#include "quorvel/engine/wasapi.hpp"

namespace quorvel::engine {

// Raises the peaks of the first eight channels to the largest absolute sample of each in the
// interleaved block, samples that are not finite skipped (`count` samples of `channels` channels; a
// trailing partial frame is ignored).
inline void meter(StreamStats& stats, const float* samples, std::size_t count,
                  std::size_t channels) {
  const std::size_t metered = std::min<std::size_t>(channels, 8);
  if (metered == 0) return;
  std::array<float, 8> m{};
  for (std::size_t i = 0; i + channels <= count; i += channels) {
    for (std::size_t k = 0; k < metered; ++k) {
      const float v = std::fabs(samples[i + k]);
      if (v > m[k] && base::meters_as_level(v)) m[k] = v;
    }
  }
  for (std::size_t k = 0; k < metered; ++k) stats.peaks[k].fetch_max(m[k]);
}

// Counts one block of `frames` frames that kept the audio thread busy for `busy` ns.
inline void count_block(StreamStats& stats, std::uint64_t frames, std::uint64_t busy) {
  stats.callbacks.fetch_add(1, std::memory_order_relaxed);
  stats.frames.fetch_add(frames, std::memory_order_relaxed);
  stats.busy_ns.fetch_add(busy, std::memory_order_relaxed);
  base::raise_max(stats.slowest_ns, busy);
}

}  // namespace quorvel::engine
