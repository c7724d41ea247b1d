#pragma once
// The audio callbacks of one voice-path run.
//
// Capture callbacks only push into rings. The voice render callback does all the work once per
// output buffer: it resamples the captured voice, applies the input gain, runs the voice hook,
// meters, feeds the monitor, mixes up to eight capture sources with their gains, hooks and routing,
// feeds the listen output and the ASIO second outputs, and finally applies mute, the voice gain and
// the limiter. The monitor and listen callbacks play their rings through a resampler and a limiter.
// No sample that is not finite reaches a device: every block for one (voice, monitor, listen,
// second outputs) ends with silence_non_finite, counted in `non_finite_blocks`.
//
// Everything is allocated when a callback is built; calling one never allocates, locks or waits.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quorvel/engine/duplex_shared.hpp"
#include "quorvel/engine/limiter.hpp"
#include "quorvel/engine/resampler.hpp"
#include "quorvel/engine/ring.hpp"
#include "quorvel/engine/stream.hpp"

namespace quorvel::engine {

// Samples of the voice, source, monitor and listen rings, the listen mix and each source's scratch.
inline constexpr std::size_t voice_ring_samples = 384'000;
// Samples of the second-output ring and its mix buffer.
inline constexpr std::size_t second_output_ring_samples = 768'000;
// Steps of a full fade of a source into or out of the voice (10 ms at 48,000 Hz).
inline constexpr float source_fade_step = 1.0f / 480.0f;

// Capture callback of the voice input and of every source: pushes each block whole into its ring,
// or drops it and counts one input overrun.
class CaptureCallback {
 public:
  CaptureCallback(RingProducer producer, std::shared_ptr<DuplexShared> shared)
      : producer_(std::move(producer)), shared_(std::move(shared)) {}

  void operator()(const float* samples, std::size_t count, const BlockInfo& /*info*/) {
    producer_.push({samples, count}, shared_->input_overruns);
  }

 private:
  RingProducer producer_;
  std::shared_ptr<DuplexShared> shared_;
};

// ASIO second-output callback: pops up to `count` samples of the second-output ring into the block
// and leaves the rest of the block as it was.
class SecondOutputCallback {
 public:
  explicit SecondOutputCallback(RingConsumer consumer) : consumer_(std::move(consumer)) {}

  void operator()(float* block, std::size_t count, std::size_t /*channels*/) {
    consumer_.pop(block, count);
  }

 private:
  RingConsumer consumer_;
};

// One capture source as the voice render callback sees it.
struct SourceState {
  // `period` is the source stream's period in frames (0 counts as 1). The fade starts fully in when
  // the source starts mixed into the voice, else fully out.
  SourceState(std::optional<std::size_t> own_pair, Resampler resampler,
              std::optional<ProcessHook> hook, std::uint64_t period, bool to_mic);

  // Plays on second outputs 2p and 2p + 1 instead of being mixed.
  std::optional<std::size_t> own_pair;
  std::unique_ptr<float[]> scratch;  // voice_ring_samples, zeroed
  Resampler resampler;
  std::optional<ProcessHook> hook;
  std::uint64_t period;
  float fade;
};

// What `Duplex::start` hands to the voice render callback.
struct VoiceRenderParts {
  std::shared_ptr<DuplexShared> shared;
  Resampler voice;
  // In source order; only the first `max_sources` are used.
  std::vector<SourceState> sources;
  RingProducer monitor;
  RingProducer listen;
  RingProducer second_output;
  std::optional<ProcessHook> hook;
  // Number of ASIO second outputs (0 with WASAPI).
  std::size_t second_outputs = 0;
  // Limiter release coefficient (`Limiter::release_coefficient` of the voice rate) and threshold.
  float release = 0.0f;
  float threshold = Limiter::default_threshold;
};

class VoiceRenderCallback {
 public:
  // Allocates the listen and second-output mix buffers (zeroed). An own pair that does not fit into
  // the second outputs is dropped, so the source is mixed into the voice instead.
  explicit VoiceRenderCallback(VoiceRenderParts parts);

  // Fills `len` interleaved samples at `info.channels` channels.
  void operator()(float* out, std::size_t len, const BlockInfo& info);

  const Resampler& voice_resampler() const { return voice_; }
  const std::vector<SourceState>& sources() const { return sources_; }
  float limiter_gain() const { return limiter_.gain(); }

 private:
  void mix_source(SourceState& source, std::size_t k, float* out, std::size_t len, std::size_t n,
                  std::size_t m2);

  std::shared_ptr<DuplexShared> shared_;
  Resampler voice_;
  std::vector<SourceState> sources_;
  RingProducer monitor_;
  RingProducer listen_;
  RingProducer second_output_;
  std::optional<ProcessHook> hook_;
  std::size_t second_outputs_;
  Limiter limiter_;
  std::unique_ptr<float[]> listen_mix_;
  std::unique_ptr<float[]> second_mix_;
};

// What tells the copies of the voice path apart: the frames their resampler keeps queued beyond
// a block and the voice output's period, and the gain of DuplexShared they play at (none: the
// samples play as the ring holds them).
struct CopyOutput {
  std::uint32_t margin;
  AtomicF32 DuplexShared::*gain;
};
// The monitor output: the processed voice, at the monitor gain.
inline constexpr CopyOutput monitor_output{48, &DuplexShared::monitor_gain};
// The listen output: the listen mix, already at the listen gain.
inline constexpr CopyOutput listen_output{240, nullptr};

// Render callback of a copy of the voice path (the monitor or the listen output): its ring
// through a resampler, at its gain, limited.
class CopyCallback {
 public:
  // `base` is max(voice output period, 1).
  CopyCallback(CopyOutput output, std::shared_ptr<DuplexShared> shared, Resampler resampler,
               std::uint32_t base, float release, float threshold = Limiter::default_threshold);

  void operator()(float* out, std::size_t len, const BlockInfo& info);

  const Resampler& resampler() const { return resampler_; }

 private:
  CopyOutput output_;
  std::shared_ptr<DuplexShared> shared_;
  Resampler resampler_;
  std::uint32_t base_;
  Limiter limiter_;
};

}  // namespace quorvel::engine
