/*
 * Builds the state that the streams of a run share and drains its peak meters. Reading a peak also
 * zeroes it, so each value covers the time since the previous read.
 */
#include "quorvel/engine/duplex_shared.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::engine {

// NaN gives silence, and the cap applies before conversion: -20 dB becomes 10^-1 = 0.1.
float gain_from_db(float db) {
  if (std::isnan(db)) return 0.0f;
  return std::pow(10.0f, std::min(db, max_gain_db) / 20.0f);
}

DuplexShared::DuplexShared(float voice_gain_db, bool muted_at_start)
    : voice_gain(gain_from_db(voice_gain_db)), muted(muted_at_start ? 1 : 0) {
  for (auto& gain : source_gains) gain.store(1.0f);
  for (auto& flag : active) flag.store(1, std::memory_order_relaxed);
}

std::vector<float> take_peaks(DuplexShared& shared, std::size_t n) {
  std::vector<float> peaks(std::min(n, max_sources));
  for (std::size_t k = 0; k < peaks.size(); ++k) peaks[k] = shared.source_peaks[k].exchange(0.0f);
  return peaks;
}

std::vector<float> take_voice_peaks(DuplexShared& shared, std::size_t n) {
  // Never empty: n = 0 still yields one peak.
  std::vector<float> peaks(n >= 2 ? 2 : 1);
  for (std::size_t k = 0; k < peaks.size(); ++k) peaks[k] = shared.voice_peaks[k].exchange(0.0f);
  return peaks;
}

}  // namespace quorvel::engine
