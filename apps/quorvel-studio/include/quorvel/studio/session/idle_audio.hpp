#pragma once
// The audio side of an idle plug-in: the ring that the chosen microphone's capture callback fills,
// and the worker "quorvel-idle-plugin" that runs the plug-in's processor on it (or on silence when
// there is no microphone), measures its input and output and throws the output away.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "quorvel/base/spsc_ring.hpp"
#include "quorvel/engine/duplex_shared.hpp"
#include "quorvel/rack/instance.hpp"

namespace quorvel::studio {

// The ring of 32-bit float samples the capture callback fills and the worker reads: one second of
// interleaved stereo at 48 kHz, as the two halves of the base library's ring. `in` belongs to the
// capture callback, `out` to the worker.
struct IdleRing {
  static constexpr std::uint32_t capacity = 96000;

  IdleRing() : IdleRing(base::SpscRing<float>::create(capacity)) {}

  base::SpscProducer<float> in;
  base::SpscConsumer<float> out;

 private:
  explicit IdleRing(std::pair<base::SpscProducer<float>, base::SpscConsumer<float>> halves)
      : in(std::move(halves.first)), out(std::move(halves.second)) {}
};

// The idle capture callback: whole frames only, each as left and right (a mono frame twice,
// channels after the second ignored); a frame that finds fewer than two free slots is dropped.
void idle_capture_push(IdleRing& ring, const float* samples, std::size_t count,
                       std::uint64_t channels);

// The largest absolute value of a block, NaN left out.
float block_peak(std::span<const float> block);

// What the worker thread runs with; moved into the thread when it starts.
struct IdleWorkerInputs {
  std::shared_ptr<IdleRing> ring;
  std::shared_ptr<engine::AtomicF32> gain;
  std::shared_ptr<std::array<engine::AtomicF32, 2>> peaks;
  std::shared_ptr<std::atomic<bool>> stop;
  bool has_input = false;
};

// Samples per worker block: 480 stereo frames.
inline constexpr std::size_t idle_block_samples = 960;

// The worker's loop, until the stop flag is set: a block of 960 samples from the ring (times the
// gain) or of silence, processed in place as 2 channels, its input and output peaks raised.
// Returns the processor.
rack::PluginProcessor run_idle_worker(rack::PluginProcessor processor, IdleWorkerInputs inputs);

}  // namespace quorvel::studio
