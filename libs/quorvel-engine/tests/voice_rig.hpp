/*
 * Builds a complete voice render callback in memory and keeps the opposite end of each ring it is
 * wired to, so a test plays both the capture side and the listening side. Samples enter through
 * the feed methods, pass through the callback when a block is rendered, and come back as the
 * returned block or by draining the monitor, listen and second-output consumers. Settings live in
 * a DuplexShared that the rig and the callback both hold, so a test can change them between
 * blocks. Readers have to be filled before the first render if they are to prime, which is the job
 * of prefill; step then keeps input and output in balance.
 */
#pragma once
// A voice render callback wired to rings the test feeds and reads, as the voice path wires it.
#include <memory>
#include <optional>
#include <vector>

#include "quorvel/engine/voice_callbacks.hpp"

namespace quorvel::engine::test {

// One extra source of the rig. The period also sets the depth of its resampler: 3 * period + 240
// frames, so the default of 1 gives 243.
struct SourceSetup {
  std::uint64_t channels = 2;
  std::optional<std::size_t> own_pair;
  bool to_mic = true;
  std::uint64_t period = 1;
  std::optional<ProcessHook> hook;
};

struct RigOptions {
  std::size_t out_channels = 2;
  std::uint64_t voice_channels = 2;
  std::uint32_t voice_target = 64;
  std::size_t second_outputs = 0;
  bool monitor = false;
  bool listen = false;
  float voice_gain_db = 0.0f;
  bool muted = false;
  std::uint64_t monitor_ring = voice_ring_samples;
  std::uint64_t listen_ring = voice_ring_samples;
};

class VoiceRig {
 public:
  // Both sources and voice_hook are taken by value because their hooks are moved out into the
  // callback's parts.
  explicit VoiceRig(RigOptions options, std::vector<SourceSetup> sources = {},
                    std::optional<ProcessHook> voice_hook = std::nullopt)
      : options_(options),
        shared(std::make_shared<DuplexShared>(options.voice_gain_db, options.muted)) {
    // Ring::create hands back a producer and a consumer. For voice the test keeps the producer,
    // while for monitor, listen and second output it keeps the consumer; the other end goes to the
    // callback.
    auto [vp, vc] = Ring::create(voice_ring_samples);
    auto [mp, mc] = Ring::create(options.monitor_ring);
    auto [lp, lc] = Ring::create(options.listen_ring);
    auto [sp, sc] = Ring::create(second_output_ring_samples);
    voice_in = std::make_unique<RingProducer>(std::move(vp));
    monitor_out = std::make_unique<RingConsumer>(std::move(mc));
    listen_out = std::make_unique<RingConsumer>(std::move(lc));
    second_out = std::make_unique<RingConsumer>(std::move(sc));
    // The target is stored here and also passed to the voice resampler below, so the shared
    // setting and the reader start out in agreement.
    shared->voice_target.store(options.voice_target);
    shared->monitor_enabled.store(options.monitor ? 1 : 0);
    shared->listen_enabled.store(options.listen ? 1 : 0);

    std::vector<SourceState> states;
    for (std::size_t k = 0; k < sources.size(); ++k) {
      SourceSetup& setup = sources[k];
      auto [p, c] = Ring::create(voice_ring_samples);
      source_in.push_back(std::make_unique<RingProducer>(std::move(p)));
      source_channels.push_back(setup.channels);
      const std::uint64_t q = setup.period;
      states.emplace_back(setup.own_pair,
                          *Resampler::create(std::move(c), setup.channels, 48000.0, 3.0 * q + 240),
                          std::move(setup.hook), q, setup.to_mic);
      // The shared flags have max_sources slots, so the bound keeps a longer source list from
      // writing past them.
      if (k < max_sources) shared->to_mic[k].store(setup.to_mic ? 1 : 0);
    }
    // Designated initialisers have to follow the order in which VoiceRenderParts declares its
    // members, so new entries must be slotted in accordingly.
    callback = std::make_unique<VoiceRenderCallback>(VoiceRenderParts{
        .shared = shared,
        .voice = *Resampler::create(std::move(vc), options.voice_channels, 48000.0,
                                    options.voice_target),
        .sources = std::move(states),
        .monitor = std::move(mp),
        .listen = std::move(lp),
        .second_output = std::move(sp),
        .hook = std::move(voice_hook),
        .second_outputs = options.second_outputs,
        .release = Limiter::release_coefficient(48000),
    });
  }

  // Counts are in frames: 64 frames of a two-channel voice push 128 samples, all with the same
  // value.
  void feed_voice(float value, std::size_t frames) {
    voice_in->push(std::vector<float>(frames * options_.voice_channels, value));
  }
  // The index k is unchecked and must refer to a source passed to the constructor.
  void feed_source(std::size_t k, float value, std::size_t frames) {
    source_in[k]->push(std::vector<float>(frames * source_channels[k], value));
  }
  // What each reader needs to prime on a first block of `frames` (the sources' period is 1).
  void prefill(float voice, const std::vector<float>& sources, std::size_t frames) {
    // With the default options the voice gets 64 frames, and for a block of 480 each listed source
    // gets 480 + 2 + 240 = 722.
    feed_voice(voice, options_.voice_target);
    for (std::size_t k = 0; k < sources.size(); ++k) feed_source(k, sources[k], frames + 2 + 240);
  }
  // One capture period of every input, then one rendered block.
  std::vector<float> step(std::size_t frames, float voice, const std::vector<float>& sources) {
    feed_voice(voice, frames);
    for (std::size_t k = 0; k < sources.size(); ++k) feed_source(k, sources[k], frames);
    return render(frames);
  }
  std::vector<float> render(std::size_t frames) {
    // Prefilled with -9, far outside normal sample range, so a sample the callback leaves
    // unwritten stands out in the result.
    std::vector<float> out(frames * options_.out_channels, -9.0f);
    render_into(out.data(), out.size());
    return out;
  }
  // Here len counts samples across all channels, not frames, and the caller supplies the buffer.
  void render_into(float* out, std::size_t len) {
    BlockInfo info;
    info.channels = options_.out_channels;
    (*callback)(out, len, info);
  }
  // Takes what the ring holds at the moment of the call; an empty ring gives an empty vector.
  std::vector<float> drain(RingConsumer& ring) {
    std::vector<float> out(ring.fill());
    ring.pop(out.data(), out.size());
    return out;
  }

  RigOptions options_;
  std::shared_ptr<DuplexShared> shared;
  std::unique_ptr<RingProducer> voice_in;
  std::vector<std::unique_ptr<RingProducer>> source_in;
  // Parallel to source_in: entry k turns frames into samples for source k.
  std::vector<std::uint64_t> source_channels;
  std::unique_ptr<RingConsumer> monitor_out;
  std::unique_ptr<RingConsumer> listen_out;
  std::unique_ptr<RingConsumer> second_out;
  // Declared last, so it is destroyed first, while the test's ring ends and the shared state still
  // exist.
  std::unique_ptr<VoiceRenderCallback> callback;
};

}  // namespace quorvel::engine::test
