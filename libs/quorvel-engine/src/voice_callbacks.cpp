/*
 * Fills the blocks that output devices ask for. VoiceRenderCallback pulls the voice from its
 * resampler straight into the device block, mixes the sources in, applies gain or mute, and pushes
 * side mixes into the monitor, listen and second-output rings; CopyCallback plays one resampled
 * ring with its own gain and limiter. Settings come in, and meters and counters go out, through
 * the shared DuplexShared. The order of steps decides what each ring hears, so moving one changes
 * the routing.
 */
#include "quorvel/engine/voice_callbacks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quorvel/base/atomic_max.hpp"

namespace quorvel::engine {

namespace {

void scale(float* samples, std::size_t n, float gain) {
  for (std::size_t i = 0; i < n; ++i) samples[i] *= gain;
}

// Relaxed is enough because a flag stands alone: no other data is published along with it.
bool flag(const std::atomic<std::uint8_t>& value) {
  return value.load(std::memory_order_relaxed) != 0;
}

// The last step of every block that goes to a device: what is not finite becomes silence, and
// the block counts once.
void guard_for_device(float* samples, std::size_t n, DuplexShared& shared) {
  if (silence_non_finite(samples, n))
    shared.non_finite_blocks.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The fade starts at its end value, so a source routed to the microphone from the beginning is
// mixed at full level in its first block instead of fading in. The scratch size is the limit that
// mix_source() keeps to.
SourceState::SourceState(std::optional<std::size_t> own_pair_index, Resampler source_resampler,
                         std::optional<ProcessHook> source_hook, std::uint64_t source_period,
                         bool to_mic)
    : own_pair(own_pair_index),
      scratch(std::make_unique<float[]>(voice_ring_samples)),
      resampler(std::move(source_resampler)),
      hook(std::move(source_hook)),
      period(std::max<std::uint64_t>(source_period, 1)),
      fade(to_mic ? 1.0f : 0.0f) {}

VoiceRenderCallback::VoiceRenderCallback(VoiceRenderParts parts)
    : shared_(std::move(parts.shared)),
      voice_(std::move(parts.voice)),
      sources_(std::move(parts.sources)),
      monitor_(std::move(parts.monitor)),
      listen_(std::move(parts.listen)),
      second_output_(std::move(parts.second_output)),
      hook_(std::move(parts.hook)),
      second_outputs_(parts.second_outputs),
      limiter_(parts.release, parts.threshold),
      listen_mix_(std::make_unique<float[]>(voice_ring_samples)),
      second_mix_(std::make_unique<float[]>(second_output_ring_samples)) {
  // mix_source() uses the position in this list as index into the shared per-source arrays, so the
  // list must not outgrow them.
  if (sources_.size() > max_sources) sources_.erase(sources_.begin() + max_sources, sources_.end());
  for (auto& source : sources_) {
    // Pair p needs slots 2p and 2p + 1. With 4 second outputs pair 1 fits (4 > 4 is false), while
    // pair 2 would need 6; such a source loses its pair and takes the listen and microphone route
    // instead.
    if (source.own_pair && 2 * *source.own_pair + 2 > second_outputs_) source.own_pair.reset();
  }
}

void VoiceRenderCallback::operator()(float* out, std::size_t len, const BlockInfo& info) {
  DuplexShared& shared = *shared_;
  const std::size_t n = static_cast<std::size_t>(info.channels);
  const std::size_t c = std::max<std::size_t>(n, 1);
  const std::size_t frames = len / c;

  // 1-3: the captured voice, its input gain and the voice hook.
  voice_.set_target(static_cast<double>(shared.voice_target.load(std::memory_order_relaxed)));
  voice_.pull(out, len, c);
  const float input_gain = shared.input_gain.load();
  if (input_gain != 1.0f) scale(out, len, input_gain);
  // The hook gets the reported channel count, which may be 0, while the arithmetic here uses at
  // least 1.
  if (hook_) (*hook_)(out, len, n);

  // 4: meters of output channels 0 and 1.
  shared.voice_peaks[0].fetch_max(base::peak_of(out, len, 0, c));
  if (n >= 2) shared.voice_peaks[1].fetch_max(base::peak_of(out, len, 1, c));

  // 5: the monitor carries the processed voice before sources, voice gain and mute.
  if (flag(shared.monitor_enabled)) monitor_.push({out, len}, shared.monitor_overruns);

  // 6: fresh mix buffers.
  const std::size_t listen_len = std::min(len, voice_ring_samples);
  // Without second outputs this is 0, and step 9 is skipped. Otherwise 480 frames for 4 outputs
  // make 1920 samples, cut to the size of the mix buffer.
  const std::size_t m2 = std::min(frames * second_outputs_, second_output_ring_samples);
  std::fill_n(listen_mix_.get(), listen_len, 0.0f);
  std::fill_n(second_mix_.get(), m2, 0.0f);

  // 7: the sources.
  for (std::size_t k = 0; k < sources_.size(); ++k) mix_source(sources_[k], k, out, len, n, m2);

  // 8: the listen mix, dropped whole when its ring has no room.
  if (flag(shared.listen_enabled) && listen_.free_space() >= listen_len) {
    const float listen_gain = shared.listen_gain.load();
    if (listen_gain != 1.0f) scale(listen_mix_.get(), listen_len, listen_gain);
    listen_.push({listen_mix_.get(), listen_len});
  }

  // 9: the second outputs, likewise. They play as they are, so they are guarded here.
  if (m2 > 0 && second_output_.free_space() >= m2) {
    guard_for_device(second_mix_.get(), m2, shared);
    second_output_.push({second_mix_.get(), m2});
  }

  // 10.
  std::uint64_t source_underruns = 0;
  // The resamplers keep running totals, so the sum is rebuilt and stored each block; adding it to
  // the shared value would count old underruns again.
  for (const auto& source : sources_) source_underruns += source.resampler.underruns();
  shared.source_underruns.store(source_underruns, std::memory_order_relaxed);

  // 11: mute, or the voice gain with the limiter when it amplifies.
  if (flag(shared.muted)) {
    std::fill_n(out, len, 0.0f);
  } else {
    const float voice_gain = shared.voice_gain.load();
    if (voice_gain != 1.0f) scale(out, len, voice_gain);
    if (voice_gain > 1.0f) limiter_.process(out, len, c);
  }
  guard_for_device(out, len, shared);

  // 12: what the session reads back.
  const std::uint64_t fill = voice_.fill_frames();
  shared.voice_fill.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(
                              fill, std::numeric_limits<std::uint32_t>::max())),
                          std::memory_order_relaxed);
  // A correction of 0.0005 is stored as 500000 parts per billion.
  shared.drift_ppb.store(saturating_i64(voice_.correction() * 1'000'000.0 * 1'000.0),
                         std::memory_order_relaxed);
  shared.voice_underruns.store(voice_.underruns(), std::memory_order_relaxed);
  shared.voice_resyncs.store(voice_.resyncs(), std::memory_order_relaxed);
}

void VoiceRenderCallback::mix_source(SourceState& source, std::size_t k, float* out,
                                     std::size_t len, std::size_t n, std::size_t m2) {
  DuplexShared& shared = *shared_;
  const std::size_t c = std::max<std::size_t>(n, 1);
  const std::size_t frames = len / c;
  const std::size_t e = std::min(len, voice_ring_samples);
  float* scratch = source.scratch.get();

  // With 480-frame blocks and a period of 480 the target is 480 + 960 + 240 = 1680 frames. It is
  // set before each pull because the block size may change.
  source.resampler.set_target(static_cast<double>(frames + 2 * source.period + 240));
  source.resampler.pull(scratch, e, c);
  const float gain = shared.source_gains[k].load();
  if (gain != 1.0f && e > 0) scale(scratch, e, gain);
  if (source.hook) (*source.hook)(scratch, e, n);
  shared.source_peaks[k].fetch_max(base::peak_of(scratch, e, 0, 1));

  if (source.own_pair) {
    // Its own pair of second outputs, and nothing else.
    const std::size_t w = second_outputs_;
    const std::size_t left_slot = 2 * *source.own_pair;
    const std::size_t pair_frames = std::min(frames, m2 / std::max<std::size_t>(w, 1));
    float* mix = second_mix_.get();
    for (std::size_t f = 0; f < pair_frames; ++f) {
      const float left = f * c < e ? scratch[f * c] : 0.0f;
      // A mono block feeds both sides of the pair. Positions beyond the scratch block count as
      // silence.
      const float right = n < 2 ? left : (f * c + 1 < e ? scratch[f * c + 1] : 0.0f);
      // Adding rather than assigning lets several sources share a pair. With 4 outputs and pair 1,
      // frame 3 lands in slots 14 and 15.
      mix[f * w + left_slot] += left;
      mix[f * w + left_slot + 1] += right;
    }
    return;
  }

  if (flag(shared.active[k])) {
    float* listen = listen_mix_.get();
    const std::size_t m = std::min({len, voice_ring_samples, e});
    for (std::size_t i = 0; i < m; ++i) listen[i] += scratch[i];
  }

  const bool to_mic = flag(shared.to_mic[k]);
  // Exact comparison works because the steps below are cut with min and max and so end on exactly
  // 0 or 1.
  if (source.fade == 1.0f && to_mic) {
    for (std::size_t i = 0; i < e; ++i) out[i] += scratch[i];
  } else if (source.fade == 0.0f && !to_mic) {
    // Faded out: nothing to mix.
  } else {
    const float target = to_mic ? 1.0f : 0.0f;
    // Rounded up so that a partial last frame is mixed too: 5 samples of 2 channels give 3 frames,
    // and the last one stops at the block's end.
    const std::size_t mix_frames = (e + c - 1) / c;
    const std::size_t end = std::min(e, len);
    float fade = source.fade;
    for (std::size_t f = 0; f < mix_frames; ++f) {
      // One step towards the target, never past it (so it stays within 0..1).
      if (fade < target) {
        // The fade moves once per frame, so all channels of a frame share one gain. A change of
        // route halfway turns back from the current value, without a jump.
        fade = std::min(fade + source_fade_step, target);
      } else if (fade > target) {
        fade = std::max(fade - source_fade_step, target);
      }
      const std::size_t first = f * c;
      const std::size_t last = std::min(first + c, end);
      for (std::size_t i = first; i < last; ++i) out[i] += scratch[i] * fade;
    }
    source.fade = fade;
  }
}

CopyCallback::CopyCallback(CopyOutput output, std::shared_ptr<DuplexShared> shared,
                           Resampler resampler, std::uint32_t base, float release, float threshold)
    : output_(output),
      shared_(std::move(shared)),
      resampler_(std::move(resampler)),
      base_(std::max<std::uint32_t>(base, 1)),
      limiter_(release, threshold) {}

void CopyCallback::operator()(float* out, std::size_t len, const BlockInfo& info) {
  const std::size_t c = std::max<std::size_t>(static_cast<std::size_t>(info.channels), 1);
  // A block of 480, a base of 480 and a margin of 240 ask for 1200 frames: the block itself plus a
  // reserve against uneven delivery.
  resampler_.set_target(static_cast<double>(len / c) + base_ + output_.margin);
  resampler_.pull(out, len, c);
  if (output_.gain != nullptr) {
    // The gain is a pointer to a member of the shared state, so one class serves outputs with
    // different gain settings; null means no gain stage.
    const float gain = ((*shared_).*output_.gain).load();
    if (gain != 1.0f) scale(out, len, gain);
  }
  limiter_.process(out, len, c);
  guard_for_device(out, len, *shared_);
}

}  // namespace quorvel::engine
