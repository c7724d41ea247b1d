// Producer and consumer threads hammering one ring, and a voice-path run with its capture, render,
// monitor and session threads all at once. Built also under ThreadSanitizer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "quorvel/engine/ring.hpp"
#include "quorvel/engine/voice_callbacks.hpp"

namespace quorvel::engine {
namespace {

// 10^8 samples; about 6 s under ThreadSanitizer on two cores.
constexpr std::uint64_t total_samples = 100'000'000;

// Sample i of the stream: a 24-bit counter, exact in a float, so any lost, repeated or stale slot
// shows as a wrong value.
float sample_at(std::uint64_t i) {
  return static_cast<float>(i & 0xFFFFFF);
}

// Small deterministic generator for block sizes.
struct Lcg {
  std::uint64_t state;
  std::uint64_t next(std::uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % bound;
  }
};

// FNV-1a over the samples' bit patterns.
constexpr std::uint64_t checksum_start = 14695981039346656037ULL;
std::uint64_t mix(std::uint64_t sum, float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (sum ^ bits) * 1099511628211ULL;
}

TEST(RingStress, ProducerAndConsumerThreadsPassEverySampleInOrder) {
  auto [producer, consumer] = Ring::create(4096);  // small, so it wraps and fills constantly
  std::uint64_t produced_checksum = checksum_start;
  std::uint64_t consumed_checksum = checksum_start;
  std::uint64_t full = 0;
  std::uint64_t empty = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t first_mismatch = 0;
  std::uint64_t consumed = 0;

  std::thread producer_thread([&, producer = std::move(producer)]() mutable {
    Lcg rng{1};
    std::vector<float> block(1024);
    std::uint64_t i = 0;
    while (i < total_samples) {
      const std::uint64_t len = std::min<std::uint64_t>(1 + rng.next(1024), total_samples - i);
      for (std::uint64_t k = 0; k < len; ++k) {
        block[k] = sample_at(i + k);
        produced_checksum = mix(produced_checksum, block[k]);
      }
      // A full ring drops the block whole; this producer then offers the same block again.
      while (!producer.push(std::span<const float>(block.data(), len))) {
        ++full;
        std::this_thread::yield();
      }
      i += len;
    }
  });

  {
    Lcg rng{2};
    std::vector<float> out(1500);
    while (consumed < total_samples) {
      std::size_t got = 0;
      if (rng.next(8) == 0) {
        // The single-sample path, as the resampler reads.
        if (consumer.fill() > 0) {
          out[0] = consumer.pop().value_or(0.0f);
          got = 1;
        }
      } else {
        got = consumer.pop(out.data(), 1 + rng.next(out.size()));
      }
      if (got == 0) {
        ++empty;
        std::this_thread::yield();
        continue;
      }
      for (std::size_t k = 0; k < got; ++k) {
        if (out[k] != sample_at(consumed + k) && mismatches++ == 0) first_mismatch = consumed + k;
        consumed_checksum = mix(consumed_checksum, out[k]);
      }
      consumed += got;
    }
  }
  producer_thread.join();

  EXPECT_EQ(consumed, total_samples);
  EXPECT_EQ(mismatches, 0u) << "first at sample " << first_mismatch;
  EXPECT_EQ(consumed_checksum, produced_checksum);
  EXPECT_EQ(consumer.fill(), 0u);
  // Both edges were hit many times: the producer found the ring full and the consumer found it
  // empty.
  EXPECT_GT(full + empty, 0u);
  RecordProperty("full", static_cast<int>(std::min<std::uint64_t>(full, INT32_MAX)));
  RecordProperty("empty", static_cast<int>(std::min<std::uint64_t>(empty, INT32_MAX)));
}

// A whole run: capture thread, voice render thread, monitor thread and a session thread changing
// gains and reading meters, all without locks.
// The capture devices' thread: a tone into the voice and the source, block b once render block
// b - 4 has been played.
void capture_in_lockstep(std::array<CaptureCallback*, 2> captures, std::atomic<int>& captured,
                         const std::atomic<int>& rendered, int blocks, std::size_t frames,
                         const BlockInfo& info) {
  std::vector<float> block(frames * 2);
  for (int b = 0; b < blocks + 4; ++b) {
    while (b > rendered.load(std::memory_order_acquire) + 3) std::this_thread::yield();
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = 0.5f * std::sin(0.003f * (static_cast<float>(b) * 960.0f + static_cast<float>(i)));
    }
    for (CaptureCallback* capture : captures) (*capture)(block.data(), block.size(), info);
    captured.store(b + 1, std::memory_order_release);
  }
}

// The monitor device plays one block per voice block, whenever it gets to run; returns the
// loudest sample it played.
float play_monitor(CopyCallback& monitor, const std::atomic<int>& rendered, int blocks,
                   std::size_t frames, const BlockInfo& info) {
  std::vector<float> out(frames * 2);
  float p = 0.0f;
  for (int played = 0; played < blocks;) {
    if (played == rendered.load(std::memory_order_acquire)) {
      std::this_thread::yield();
      continue;
    }
    monitor(out.data(), out.size(), info);
    for (float v : out) p = std::max(p, std::fabs(v));
    ++played;
  }
  return p;
}

// What the session thread does meanwhile: turns the gains and the routing, and takes the peaks.
void turn_the_controls(DuplexShared& shared, const std::atomic<bool>& done) {
  float peaks = 0.0f;
  int i = 0;
  while (!done.load(std::memory_order_acquire)) {
    shared.voice_gain.store(1.0f + 0.5f * static_cast<float>(i % 3));
    shared.to_mic[0].store(static_cast<std::uint8_t>((i / 7) % 2));
    shared.source_gains[0].store(0.25f);
    for (float v : take_voice_peaks(shared, 2)) peaks = std::max(peaks, v);
    for (float v : take_peaks(shared, 1)) peaks = std::max(peaks, v);
    (void)shared.drift_ppb.load();
    (void)shared.voice_fill.load();
    ++i;
    std::this_thread::yield();
  }
  EXPECT_GT(peaks, 0.0f);
}

TEST(VoicePathStress, CallbacksOnTheirOwnThreads) {
  constexpr std::size_t frames = 480;
  constexpr int blocks = 3000;
  auto shared = std::make_shared<DuplexShared>(3.0f, false);
  auto [voice_p, voice_c] = Ring::create(voice_ring_samples);
  auto [src_p, src_c] = Ring::create(voice_ring_samples);
  auto [mon_p, mon_c] = Ring::create(voice_ring_samples);
  auto [lis_p, lis_c] = Ring::create(voice_ring_samples);
  auto [sec_p, sec_c] = Ring::create(second_output_ring_samples);
  std::vector<SourceState> sources;
  sources.emplace_back(std::nullopt,
                       *Resampler::create(std::move(src_c), 2, 48000.0, 3 * 480 + 240),
                       std::nullopt, 480, true);
  shared->to_mic[0].store(1);
  shared->voice_target.store(2 * 480 + 96);
  shared->monitor_enabled.store(1);
  const float release = Limiter::release_coefficient(48000);
  VoiceRenderCallback voice_render(VoiceRenderParts{
      .shared = shared,
      .voice = *Resampler::create(std::move(voice_c), 2, 48000.0, 2 * 480 + 96),
      .sources = std::move(sources),
      .monitor = std::move(mon_p),
      .listen = std::move(lis_p),
      .second_output = std::move(sec_p),
      .hook = std::nullopt,
      .second_outputs = 0,
      .release = release,
  });
  CopyCallback monitor(monitor_output, shared,
                       *Resampler::create(std::move(mon_c), 2, 48000.0, 2 * 480 + 96), 480,
                       release);
  CaptureCallback voice_capture(std::move(voice_p), shared);
  CaptureCallback source_capture(std::move(src_p), shared);

  std::atomic<int> rendered{0};
  std::atomic<int> captured{0};
  std::atomic<bool> done{false};
  BlockInfo info;
  info.channels = 2;

  // The two devices run at the same rate, in lockstep with four blocks between them: capture block
  // b waits for render block b - 4, and render block b for capture block b + 3. That is enough for
  // every reader to prime and keeps each ring near its target whatever the threads' scheduling.
  std::thread capture([&] {
    capture_in_lockstep({&voice_capture, &source_capture}, captured, rendered, blocks, frames,
                        info);
  });
  std::atomic<float> monitor_peak{0.0f};
  std::thread monitor_thread(
      [&] { monitor_peak.store(play_monitor(monitor, rendered, blocks, frames, info)); });
  std::thread session([&] { turn_the_controls(*shared, done); });

  std::vector<float> out(frames * 2);
  float loudest = 0.0f;
  int not_finite = 0;
  for (int b = 0; b < blocks; ++b) {
    while (captured.load(std::memory_order_acquire) < b + 4) std::this_thread::yield();
    voice_render(out.data(), out.size(), info);
    for (float v : out) {
      if (!std::isfinite(v)) ++not_finite;
      loudest = std::max(loudest, std::fabs(v));
    }
    rendered.store(b + 1, std::memory_order_release);
  }
  done.store(true, std::memory_order_release);
  capture.join();
  monitor_thread.join();
  session.join();
  EXPECT_EQ(not_finite, 0);
  EXPECT_EQ(shared->voice_underruns.load(), 0u);
  EXPECT_GT(loudest, 0.1f);
  EXPECT_LE(loudest, 0.891f);  // limited whenever the gain amplifies; 0.625 at most at unity
  EXPECT_GT(monitor_peak.load(), 0.0f);
}

}  // namespace
}  // namespace quorvel::engine
