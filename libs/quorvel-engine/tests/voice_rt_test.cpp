// Every audio-thread callback of a voice-path run, driven through priming, steady play, fades,
// mute, limiting, a stall and a flood, counted by RtProbe: no heap allocation, no free, no lock.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quorvel/engine/voice_callbacks.hpp"
#include "tests/rt_probe.hpp"
#include "tests/voice_rig.hpp"

namespace quorvel::engine {
namespace {

using test::RigOptions;
using test::RtCounts;
using test::RtProbe;
using test::SourceSetup;
using test::VoiceRig;

// What one run of the voice path's callbacks saw.
struct RunSeen {
  // The counts are copied out of the probe, so they stay readable after it is gone. The loudest
  // field is an absolute peak over the main output, whereas loudest_second follows the signed
  // first sample of each second-output block.
  RtCounts counts;
  float loudest = 0.0f;
  float loudest_second = 0.0f;
};

// The callbacks of one voice path, as the streams' threads would hold them.
struct VoicePathCallbacks {
  // These are references, so the callbacks have to outlive the run; the test keeps them as locals
  // around it.
  StreamCallback& voice_capture;
  StreamCallback& src0_capture;
  StreamCallback& src1_capture;
  StreamCallback& voice_render;
  StreamCallback& monitor_render;
  StreamCallback& listen_render;
  SecondOutputCallback& second_output;
};

// 600 blocks of 10 ms through priming, steady play, a stall, a flood, routing changes, mute and a
// source's end, counted by the probe.
RunSeen run_blocks(DuplexShared& shared, VoicePathCallbacks& c) {
  // At 48 kHz 480 frames last 10 ms, so the 600 blocks stand for 6 seconds of audio.
  constexpr std::size_t frames = 480;
  constexpr std::size_t channels = 2;
  // Buffers the streams own, made before the run.
  std::vector<float> voice_block(frames * channels);
  std::vector<float> mono_block(frames);
  std::vector<float> out(frames * channels);
  std::vector<float> monitor_out(frames * channels);
  std::vector<float> listen_out(frames * channels);
  std::vector<float> second_out(frames * 2);
  // 6000 frames are 125 ms of sound, far beyond the voice reader's target of 1056 frames.
  std::vector<float> flood(6000 * channels, 0.3f);
  BlockInfo capture_info;
  capture_info.channels = channels;
  BlockInfo render_info;
  render_info.channels = channels;
  RunSeen seen;
  {
    // The probe starts after the buffers above have been allocated. From here to the end of the
    // scope nothing but the callbacks should allocate, free or lock, or the test code itself would
    // show up in the counts; the assertions therefore wait until the run is over.
    RtProbe probe;
    for (int block = 0; block < 600; ++block) {
      for (std::size_t i = 0; i < voice_block.size(); ++i) {
        // A block holds 960 samples, so the phase runs on without a jump: block 0 ends at index
        // 959 and block 1 starts at 960. The index counts samples, not frames, which puts the two
        // channels 0.01 radian apart.
        voice_block[i] = 0.9f * std::sin(0.01f * static_cast<float>(block * 960 + i));
      }
      std::fill(mono_block.begin(), mono_block.end(), 0.2f);
      const bool stalled = block >= 200 && block < 210;  // the capture devices stop for 100 ms
      // Rendering continues while capture is stalled, so the rings drain and the readers run dry.
      if (!stalled) {
        c.voice_capture.on_capture(voice_block.data(), voice_block.size(), capture_info);
        c.src0_capture.on_capture(voice_block.data(), voice_block.size(), capture_info);
        c.src1_capture.on_capture(mono_block.data(), mono_block.size(), capture_info);
      }
      // The flood comes on top of the regular block, so 6480 voice frames arrive before the next
      // render.
      if (block == 300) c.voice_capture.on_capture(flood.data(), flood.size(), capture_info);
      // Source 0 is off the microphone for blocks 100 to 149, long enough for the change in both
      // directions to be rendered.
      if (block == 100) shared.to_mic[0].store(0);
      if (block == 150) shared.to_mic[0].store(1);
      if (block == 400) shared.muted.store(1);
      if (block == 450) shared.muted.store(0);
      if (block == 500) shared.active[0].store(0);
      // The voice render goes first because it holds the producer ends of the rings that the next
      // three callbacks read.
      c.voice_render.on_render(out.data(), out.size(), render_info);
      c.monitor_render.on_render(monitor_out.data(), monitor_out.size(), render_info);
      c.listen_render.on_render(listen_out.data(), listen_out.size(), render_info);
      c.second_output(second_out.data(), second_out.size(), 2);
      for (float v : out) seen.loudest = std::max(seen.loudest, std::fabs(v));
      // One sample per block is enough here, since the source meant for this output is fed a
      // constant 0.2.
      seen.loudest_second = std::max(seen.loudest_second, second_out[0]);
    }
    // Read while the probe is still alive, before its scope closes.
    seen.counts = probe.counts();
  }
  return seen;
}

TEST(VoiceRealTime, CallbacksNeitherAllocateNorLock) {
  // Capture side: what the capture streams' threads would call.
  auto shared = std::make_shared<DuplexShared>(6.0f, false);
  auto [voice_p, voice_c] = Ring::create(voice_ring_samples);
  auto [src0_p, src0_c] = Ring::create(voice_ring_samples);
  auto [src1_p, src1_c] = Ring::create(voice_ring_samples);
  auto [mon_p, mon_c] = Ring::create(voice_ring_samples);
  auto [lis_p, lis_c] = Ring::create(voice_ring_samples);
  auto [sec_p, sec_c] = Ring::create(second_output_ring_samples);
  auto voice_capture = StreamCallback::capture(CaptureCallback(std::move(voice_p), shared));
  auto src0_capture = StreamCallback::capture(CaptureCallback(std::move(src0_p), shared));
  auto src1_capture = StreamCallback::capture(CaptureCallback(std::move(src1_p), shared));

  std::vector<SourceState> sources;
  // Source 0 is stereo, has no output pair of its own and goes to the microphone. Its reader aims
  // at 3 * 480 + 240 = 1680 frames, or 35 ms. The hook works in place and runs inside the measured
  // callbacks, so it must not allocate either.
  sources.emplace_back(std::nullopt,
                       *Resampler::create(std::move(src0_c), 2, 48000.0, 3 * 480 + 240),
                       ProcessHook::from([](float* s, std::size_t n, std::size_t) {
                         for (std::size_t i = 0; i < n; ++i) s[i] *= 0.5f;
                       }),
                       480, true);
  // Source 1 is mono, is assigned pair 0 and stays off the microphone, so the second output can be
  // checked against its constant input.
  sources.emplace_back(std::optional<std::size_t>{0},
                       *Resampler::create(std::move(src1_c), 1, 48000.0, 3 * 480 + 240),
                       std::nullopt, 480, false);
  shared->to_mic[0].store(1);
  // 2 * 480 + 96 = 1056 frames, the same figure the voice resampler is created with below; change
  // both together.
  shared->voice_target.store(2 * 480 + 96);
  shared->monitor_enabled.store(1);
  shared->listen_enabled.store(1);
  const float release = Limiter::release_coefficient(48000);
  auto voice_render = StreamCallback::render(VoiceRenderCallback(VoiceRenderParts{
      .shared = shared,
      .voice = *Resampler::create(std::move(voice_c), 2, 48000.0, 2 * 480 + 96),
      .sources = std::move(sources),
      .monitor = std::move(mon_p),
      .listen = std::move(lis_p),
      .second_output = std::move(sec_p),
      .hook = ProcessHook::from([](float* s, std::size_t n, std::size_t) {
        // The saturation bounds the hook's result to between -1 and 1: an input of 0.9 becomes
        // tanh(1.35), about 0.874.
        for (std::size_t i = 0; i < n; ++i) s[i] = std::tanh(s[i] * 1.5f);
      }),
      .second_outputs = 2,
      .release = release,
  }));
  // Monitor and listen each read through a resampler of their own, with a target of 1056 frames
  // and a period of 480.
  auto monitor_render = StreamCallback::render(
      CopyCallback(monitor_output, shared,
                   *Resampler::create(std::move(mon_c), 2, 48000.0, 2 * 480 + 96), 480, release));
  auto listen_render = StreamCallback::render(
      CopyCallback(listen_output, shared,
                   *Resampler::create(std::move(lis_c), 2, 48000.0, 2 * 480 + 96), 480, release));
  // Unlike monitor and listen, this one takes the bare ring consumer, with no resampler in
  // between.
  SecondOutputCallback second_output(std::move(sec_c));

  // Aggregate initialisation goes by position, so this list must keep the member order of
  // VoicePathCallbacks; swapping two entries of the same type would still compile.
  VoicePathCallbacks callbacks{voice_capture,  src0_capture,  src1_capture, voice_render,
                               monitor_render, listen_render, second_output};
  const RunSeen seen = run_blocks(*shared, callbacks);
  const RtCounts& counts = seen.counts;
  const float loudest = seen.loudest;
  const float loudest_second = seen.loudest_second;
  EXPECT_EQ(counts.allocations, 0u);
  EXPECT_EQ(counts.frees, 0u);
  // Where locks cannot be counted, a zero would prove nothing, so the check is skipped.
  if (test::lock_counting_available()) {
    EXPECT_EQ(counts.locks, 0u);
  }

  // The run went through the paths it claims to have exercised.
  EXPECT_GE(shared->voice_underruns.load(), 1u);
  // Exactly one: the flood must cause a resync, and neither the stall nor the start may add
  // another.
  EXPECT_EQ(shared->voice_resyncs.load(), 1u);
  EXPECT_GE(shared->source_underruns.load(), 1u);
  // The lower bound rules out silence, which would satisfy the limiter check below without testing
  // it.
  EXPECT_GT(loudest, 0.5f);
  EXPECT_LE(loudest, 0.891f);  // gain +6 dB through the limiter
  // Exact equality means the constant reached the second output unscaled, and that no sampled
  // value went above it.
  EXPECT_EQ(loudest_second, 0.2f);
  EXPECT_GT(shared->voice_peaks[0].load(), 0.0f);
  EXPECT_GT(shared->source_peaks[1].load(), 0.0f);
}

}  // namespace
}  // namespace quorvel::engine
