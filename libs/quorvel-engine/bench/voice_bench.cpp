// Cost of the voice path's real-time pieces at 48 kHz stereo, in blocks of 480 frames (10 ms).
// Each benchmark reports `rt_share`: the wall time one block takes as a share of the block's 10 ms
// of real time (0.01 means the work takes 1 % of the audio thread's budget).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "block_budget.hpp"
#include "quorvel/engine/resampler.hpp"
#include "quorvel/engine/ring.hpp"
#include "quorvel/engine/voice_callbacks.hpp"

namespace quorvel::engine {
namespace {

constexpr std::size_t frames = 480;
constexpr std::size_t channels = 2;
constexpr std::size_t block_samples = frames * channels;
constexpr double block_seconds = static_cast<double>(frames) / 48000.0;

std::vector<float> tone(std::size_t n, float amplitude) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amplitude * std::sin(0.0131f * static_cast<float>(i));
  return v;
}

// One capture block in, one block out.
void BM_RingPushPop(benchmark::State& state) {
  auto [producer, consumer] = Ring::create(voice_ring_samples);
  const auto in = tone(block_samples, 0.5f);
  std::vector<float> out(block_samples);
  bench::BlockBudget budget(state, block_seconds);
  for (auto _ : state) {
    producer.push(in);
    benchmark::DoNotOptimize(consumer.pop(out.data(), out.size()));
    benchmark::ClobberMemory();
  }
  budget.report();
}
BENCHMARK(BM_RingPushPop);

// One capture block in, one block pulled through the drift-correcting interpolator.
void BM_Resampler(benchmark::State& state) {
  auto [producer, consumer] = Ring::create(voice_ring_samples);
  auto resampler = *Resampler::create(std::move(consumer), channels, 48000.0, 1008);
  const auto in = tone(block_samples, 0.5f);
  std::vector<float> out(block_samples);
  for (int i = 0; i < 4; ++i) producer.push(in);
  bench::BlockBudget budget(state, block_seconds);
  for (auto _ : state) {
    producer.push(in);
    resampler.pull(out.data(), out.size(), channels);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["underruns"] = static_cast<double>(resampler.underruns());
  budget.report();
}
BENCHMARK(BM_Resampler);

// The whole voice render callback with `state.range(0)` capture sources mixed in, monitor and
// listen outputs fed, and +6 dB of voice gain so that the limiter runs. Each block also pays for
// the capture pushes that feed it and for emptying the monitor and listen rings.
void BM_VoiceCallback(benchmark::State& state) {
  const auto n_sources = static_cast<std::size_t>(state.range(0));
  auto shared = std::make_shared<DuplexShared>(6.0f, false);
  auto [voice_p, voice_c] = Ring::create(voice_ring_samples);
  auto [mon_p, mon_c] = Ring::create(voice_ring_samples);
  auto [lis_p, lis_c] = Ring::create(voice_ring_samples);
  auto [sec_p, sec_c] = Ring::create(second_output_ring_samples);
  std::vector<RingProducer> source_in;
  std::vector<SourceState> sources;
  for (std::size_t k = 0; k < n_sources; ++k) {
    auto [p, c] = Ring::create(voice_ring_samples);
    source_in.push_back(std::move(p));
    sources.emplace_back(std::nullopt, *Resampler::create(std::move(c), channels, 48000.0, 1680),
                         std::nullopt, 480, true);
    shared->to_mic[k].store(1);
  }
  shared->voice_target.store(2 * 480 + 96);
  shared->monitor_enabled.store(1);
  shared->listen_enabled.store(n_sources > 0 ? 1 : 0);
  VoiceRenderCallback callback(VoiceRenderParts{
      .shared = shared,
      .voice = *Resampler::create(std::move(voice_c), channels, 48000.0, 2 * 480 + 96),
      .sources = std::move(sources),
      .monitor = std::move(mon_p),
      .listen = std::move(lis_p),
      .second_output = std::move(sec_p),
      .hook = std::nullopt,
      .second_outputs = 0,
      .release = Limiter::release_coefficient(48000),
  });
  const auto in = tone(block_samples, 0.7f);
  std::vector<float> out(block_samples);
  BlockInfo info;
  info.channels = channels;
  for (int i = 0; i < 5; ++i) {
    voice_p.push(in);
    for (auto& p : source_in) p.push(in);
  }
  bench::BlockBudget budget(state, block_seconds);
  for (auto _ : state) {
    voice_p.push(in);
    for (auto& p : source_in) p.push(in);
    callback(out.data(), out.size(), info);
    mon_c.skip(block_samples);
    lis_c.skip(block_samples);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["underruns"] = static_cast<double>(shared->voice_underruns.load());
  budget.report();
}
BENCHMARK(BM_VoiceCallback)->Arg(0)->Arg(2)->Arg(8);

}  // namespace
}  // namespace quorvel::engine

BENCHMARK_MAIN();
