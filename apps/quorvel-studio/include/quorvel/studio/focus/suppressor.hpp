#pragma once
// The recurrent noise suppressor of the voice hook: 480-sample frames at 48,000 Hz in 16-bit
// scale (±32,768), a speech probability per frame, and an output that lags its input by exactly
// one frame (the output of frame n is the denoised frame n - 1).
#include <atomic>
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

// Where a graph's suppressor factory comes from (a test's, or RNNoise's when empty), or why there
// is none.
using SuppressorSource = std::function<std::expected<SuppressorFactory, std::string>()>;

// Suppressor states made and freed away from the audio thread. A state takes tens of megabytes
// (RNNoise's module memory) and long to make and to free, so the voice hook never does either:
// it starts from a state made with the hook, and when its stage is switched on again it swaps
// the state it has used for a fresh one made ahead here, handing the used one back to be freed.
// Each side is one atomic exchange, so the swap costs the audio thread no lock and no
// allocation. `refill` (the session thread's turn) frees what came back and makes the next
// fresh state.
class SuppressorSupply {
 public:
  explicit SuppressorSupply(SuppressorFactory factory);
  SuppressorSupply(const SuppressorSupply&) = delete;
  SuppressorSupply& operator=(const SuppressorSupply&) = delete;
  ~SuppressorSupply();

  // A state made at once (nullptr when none could be made); not for the audio thread.
  std::unique_ptr<Suppressor> make() const;
  // Not for the audio thread: frees a state handed back and makes a fresh one when none waits.
  // False when one was wanted and could not be made; after such a failure it makes no more (the
  // audio thread then goes on with the state it has), so a failing factory is not retried at
  // every turn of its caller.
  bool refill();
  // The audio thread: when a fresh state waits and the last one handed back has been taken,
  // `current` becomes the fresh state and its old one is handed back; else nothing changes.
  bool swap_fresh(std::unique_ptr<Suppressor>& current);
  // A fresh state waits.
  bool has_fresh() const { return fresh_.load(std::memory_order_acquire) != nullptr; }

 private:
  SuppressorFactory factory_;
  std::atomic<Suppressor*> fresh_{nullptr};  // made here, taken by the audio thread
  std::atomic<Suppressor*> used_{nullptr};   // handed back by the audio thread, freed here
  bool gave_up_ = false;                     // the refilling side's own
};

// RNNoise: the speech probability is the one `rnnoise_process_frame` returns. The factory
// measures RNNoise's own delay once, with a click on a voiced probe, and tops each state's output
// up to exactly one frame; it fails when that delay is longer than a frame.
std::expected<SuppressorFactory, std::string> make_rnnoise_suppressor_factory();

}  // namespace quorvel::studio::focus
