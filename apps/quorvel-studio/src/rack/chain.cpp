/*
 * Runs audio blocks through lists of plug-in entries in two layouts. The channel chain rewrites
 * the block in place, entry after entry, so a later entry hears what the earlier ones left. The
 * parallel chain gives its active entries the same dry copy and sums what they return. Delay
 * positions and the last volume carry over between calls, so the blocks of one stream have to
 * arrive in order. The hook functions move a chain into a callable that owns it from then on.
 */
#include "quorvel/studio/rack/chain.hpp"

#include <algorithm>
#include <span>
#include <utility>

namespace quorvel::studio {

ChainEntry ChainEntry::make(rack::PluginProcessor processor,
                            std::shared_ptr<engine::AtomicF32> level) {
  // Latency and control are read before the processor is moved into the entry, because afterwards
  // this object is only a moved-from shell.
  const std::size_t latency = processor.latency_samples();
  std::shared_ptr<rack::ControlCell> bypass = processor.control();
  ChainEntry e{std::move(processor),
               std::make_unique<float[]>(chain_scratch_samples),
               latency > 0 ? std::make_unique<float[]>(latency * chain_delay_channels) : nullptr,
               latency,
               0,
               0,
               std::move(bypass),
               std::move(level)};
  return e;
}

ParallelChain::ParallelChain(std::vector<ChainEntry> chain_entries,
                             std::shared_ptr<engine::AtomicF32> followed_volume)
    : dry_copy(std::make_unique<float[]>(chain_scratch_samples)),
      entries(std::move(chain_entries)),
      volume(std::move(followed_volume)) {}

namespace {

bool bypassed(const ChainEntry& e) {
  return e.bypass && e.bypass->bypass.load(std::memory_order_relaxed) != 0;
}

// Delays the first n samples of `scratch` by the entry's latency in frames of `channels`. The
// line starts again from silence when the channel count changes.
void delay_dry(ChainEntry& e, float* scratch, std::size_t n, std::size_t channels) {
  // The line has room for chain_delay_channels floats per frame of latency, so a wider block would
  // run past its end; its dry signal stays undelayed.
  if (!e.delay || n == 0 || channels > chain_delay_channels) return;
  const std::size_t length = e.latency * channels;
  if (e.delay_channels != channels) {
    std::fill_n(e.delay.get(), length, 0.0f);
    e.delay_pos = 0;
    e.delay_channels = channels;
  }
  float* line = e.delay.get();
  std::size_t pos = e.delay_pos;
  for (std::size_t i = 0; i < n; ++i) {
    // The swap takes out the sample stored `length` steps ago and leaves the new one in its place.
    // With latency 2 in mono, an input of 1, 2, 3, 4 comes out as 0, 0, 1, 2, and 3 and 4 wait for
    // the next block.
    std::swap(scratch[i], line[pos]);
    if (++pos == length) pos = 0;
  }
  e.delay_pos = pos;
}

}  // namespace

void channel_chain_process(ChannelChain& chain, float* samples, std::size_t count,
                           std::size_t channels) {
  const std::size_t c = std::max<std::size_t>(channels, 1);
  for (ChainEntry& e : chain.entries) {
    if (!e.level) {
      // The processor itself passes the block while its bypass is set.
      e.processor.process(std::span<float>(samples, count), channels);
      continue;
    }
    if (bypassed(e)) continue;  // block and delay line untouched
    const std::size_t n = std::min(count, chain_scratch_samples);
    float* dry = e.scratch.get();
    std::copy_n(samples, n, dry);
    delay_dry(e, dry, n, c);
    e.processor.process(std::span<float>(samples, count), channels);
    const float level = e.level->load();
    // The level scales the wet signal only: dry 0.5, wet 0.2 and level 0.5 give 0.6.
    for (std::size_t i = 0; i < n; ++i) samples[i] = samples[i] * level + dry[i];
  }
}

void parallel_chain_process(ParallelChain& chain, float* samples, std::size_t count,
                            std::size_t channels) {
  const std::size_t c = std::max<std::size_t>(channels, 1);
  const std::size_t n = std::min(count, chain_scratch_samples);
  std::copy_n(samples, n, chain.dry_copy.get());
  // Cleared only after the dry copy is taken. With no active entry the block stays silent; the dry
  // signal is not passed on.
  std::fill_n(samples, count, 0.0f);
  for (ChainEntry& e : chain.entries) {
    if (!e.level || bypassed(e)) continue;
    const float level = e.level->load();
    float* wet = e.scratch.get();
    std::copy_n(chain.dry_copy.get(), n, wet);
    e.processor.process(std::span<float>(wet, n), channels);
    for (std::size_t i = 0; i < n; ++i) samples[i] += wet[i] * level;
  }
  // The followed volume, ramped over the block from where the last one ended.
  const float target = chain.volume ? chain.volume->load() : 1.0f;
  const float from = chain.last_volume;
  const std::size_t frames = std::max<std::size_t>(n / c, 1);
  const float step = (target - from) / static_cast<float>(frames);
  for (std::size_t f = 0; f * c < n; ++f) {
    // For 4 frames from 0 to 1 the gains are 0.25, 0.5, 0.75 and 1. The last frame takes the
    // target itself, so rounding in the steps leaves no jump at the next block.
    const float gain = f + 1 >= frames ? target : from + static_cast<float>(f + 1) * step;
    const std::size_t end = std::min(n, (f + 1) * c);
    for (std::size_t i = f * c; i < end; ++i)
      samples[i] = std::clamp(samples[i] * gain, -1.0f, 1.0f);
  }
  chain.last_volume = target;
}

engine::ProcessHook channel_chain_hook(ChannelChain chain) {
  return engine::ProcessHook::from(
      [state = std::move(chain)](float* samples, std::size_t count, std::size_t channels) mutable {
        channel_chain_process(state, samples, count, channels);
      });
}

engine::ProcessHook parallel_chain_hook(ParallelChain chain) {
  return engine::ProcessHook::from(
      [state = std::move(chain)](float* samples, std::size_t count, std::size_t channels) mutable {
        parallel_chain_process(state, samples, count, channels);
      });
}

}  // namespace quorvel::studio
