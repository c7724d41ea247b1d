#include "quorvel/studio/session/idle_audio.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "quorvel/base/atomic_max.hpp"

namespace quorvel::studio {

IdleRing::IdleRing() : samples_(std::make_unique<float[]>(capacity)) {}

std::uint32_t IdleRing::used() const {
  const std::uint32_t w = write_.load(std::memory_order_acquire);
  const std::uint32_t r = read_.load(std::memory_order_acquire);
  return w >= r ? w - r : w + 2 * capacity - r;
}

bool IdleRing::push(float sample) {
  const std::uint32_t w = write_.load(std::memory_order_relaxed);
  const std::uint32_t r = read_.load(std::memory_order_acquire);
  const std::uint32_t used = w >= r ? w - r : w + 2 * capacity - r;
  if (used == capacity) return false;
  samples_[slot(w)] = sample;
  write_.store(next(w), std::memory_order_release);
  return true;
}

float IdleRing::pop() {
  const std::uint32_t r = read_.load(std::memory_order_relaxed);
  const std::uint32_t w = write_.load(std::memory_order_acquire);
  if (r == w) return 0.0f;
  const float sample = samples_[slot(r)];
  read_.store(next(r), std::memory_order_release);
  return sample;
}

void idle_capture_push(IdleRing& ring, const float* samples, std::size_t count,
                       std::uint64_t channels) {
  const std::size_t c = channels == 0 ? 1 : static_cast<std::size_t>(channels);
  const std::size_t whole = count - count % c;
  for (std::size_t i = 0; i < whole; i += c) {
    if (ring.free() < 2) continue;  // dropped: the worker is a second behind
    ring.push(samples[i]);
    ring.push(c == 1 ? samples[i] : samples[i + 1]);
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
      if (in.ring->used() < idle_block_samples) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      const float gain = in.gain->load();
      for (float& s : buffer) s = in.ring->pop() * gain;
      (*in.peaks)[0].fetch_max(block_peak(buffer));
    } else {
      buffer.fill(0.0f);
      std::this_thread::sleep_for(10ms);
    }
    processor.process(buffer, 2);
    (*in.peaks)[1].fetch_max(block_peak(buffer));
  }
  return processor;
}

}  // namespace quorvel::studio
