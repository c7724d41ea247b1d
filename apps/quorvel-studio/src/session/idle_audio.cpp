/*
 * Carries captured audio through a ring to a loop that runs one plug-in processor on it, or on
 * silence when there is no input. The capture side pushes stereo frames; the loop takes whole
 * blocks, applies the gain and records the peak before and after processing, until the stop flag
 * is set.
 */
#include "quorvel/studio/session/idle_audio.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "quorvel/base/atomic_max.hpp"

namespace quorvel::studio {

void idle_capture_push(IdleRing& ring, const float* samples, std::size_t count,
                       std::uint64_t channels) {
  const std::size_t c = channels == 0 ? 1 : static_cast<std::size_t>(channels);
  // A trailing partial frame is left out: 7 samples in 2 channels give 6, so samples[i + 1] stays
  // in range.
  const std::size_t whole = count - count % c;
  for (std::size_t i = 0; i < whole; i += c) {
    const float frame[2] = {samples[i], c == 1 ? samples[i] : samples[i + 1]};
    ring.in.push(std::span<const float>(frame));  // dropped when full: the worker is a second behind
  }
}

float block_peak(std::span<const float> block) {
  return base::peak_of(block.data(), block.size());
}

rack::PluginProcessor run_idle_worker(rack::PluginProcessor processor, IdleWorkerInputs in) {
  using namespace std::chrono_literals;
  std::array<float, idle_block_samples> buffer{};
  while (!in.stop->load(std::memory_order_acquire)) {
    if (in.has_input) {
      if (in.ring->out.fill() < idle_block_samples) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      const float gain = in.gain->load();
      in.ring->out.pop(buffer.data(), buffer.size());
      for (float& s : buffer) s *= gain;
      (*in.peaks)[0].fetch_max(block_peak(buffer));
    } else {
      // Refilled on each pass, because process leaves its output in this same buffer.
      buffer.fill(0.0f);
      std::this_thread::sleep_for(10ms);
    }
    processor.process(buffer, 2);
    (*in.peaks)[1].fetch_max(block_peak(buffer));
  }
  return processor;
}

}  // namespace quorvel::studio
