#pragma once
// The plug-in chains of the console's channels, as the voice path runs them on a source's audio
// thread: the serial chain (the channel's audio through its plug-ins in order, processed in place)
// and the parallel chain (only the plug-ins' wet outputs, summed, for a channel that plays on its
// own ASIO pair), with the host's own dry/wet mix of dry/wet slots.
//
// Every buffer a hook touches is made with its entries, before the voice path starts: the hooks
// only copy, multiply and add; they neither allocate nor lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quorvel/engine/duplex_shared.hpp"
#include "quorvel/rack/instance.hpp"

namespace quorvel::studio {

// Samples of an entry's working copy of a block: 4 s of stereo at 48 kHz.
inline constexpr std::size_t chain_scratch_samples = 384000;
// Channels a dry delay line holds frames of; a block of more channels gets no dry delay.
inline constexpr std::size_t chain_delay_channels = 8;

// One activated plug-in of a channel chain.
struct ChainEntry {
  // The processor's latency (reported right after activation) sizes the dry delay line; `level`
  // is the wet level of a dry/wet slot, absent for the others.
  static ChainEntry make(rack::PluginProcessor processor, std::shared_ptr<engine::AtomicF32> level);

  rack::PluginProcessor processor;
  std::unique_ptr<float[]> scratch;  // chain_scratch_samples, zeroed
  // Dry delay line: `latency` frames of up to chain_delay_channels channels, zeroed; none when the
  // plug-in has no latency.
  std::unique_ptr<float[]> delay;
  std::size_t latency = 0;
  std::size_t delay_pos = 0;
  std::size_t delay_channels = 0;  // the channel count the line's content has
  std::shared_ptr<rack::ControlCell> bypass;
  std::shared_ptr<engine::AtomicF32> level;
};

// The state of the serial hook.
struct ChannelChain {
  std::vector<ChainEntry> entries;
};

// The state of the parallel hook.
struct ParallelChain {
  explicit ParallelChain(std::vector<ChainEntry> chain_entries,
                         std::shared_ptr<engine::AtomicF32> followed_volume);

  std::unique_ptr<float[]> dry_copy;  // chain_scratch_samples, zeroed
  std::vector<ChainEntry> entries;
  // The channel endpoint's Windows volume; absent when it is not followed.
  std::shared_ptr<engine::AtomicF32> volume;
  float last_volume = 1.0f;
};

// The serial hook: each entry in order processes the block in place; a dry/wet entry adds its dry
// input, delayed by its latency, to its wet output times its level, or is skipped while bypassed.
void channel_chain_process(ChannelChain& chain, float* samples, std::size_t count,
                           std::size_t channels);
// The parallel hook: the block becomes the sum of the dry/wet entries' wet outputs of it (each
// times its level), ramped from the last block's volume to the followed one and clamped to ±1.
void parallel_chain_process(ParallelChain& chain, float* samples, std::size_t count,
                            std::size_t channels);

// The hooks as the voice path takes them, owning their state.
engine::ProcessHook channel_chain_hook(ChannelChain chain);
engine::ProcessHook parallel_chain_hook(ParallelChain chain);

}  // namespace quorvel::studio
