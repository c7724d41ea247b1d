// The sampler's render callback with all twelve pads playing, one 10 ms period of 480 frames on a
// stereo and on a six-channel stream; "rt_share" is the wall time of one call over 10 ms.
#include <benchmark/benchmark.h>

#include "block_budget.hpp"
#include "quorvel/studio/sampler/output.hpp"

namespace quorvel::studio {
namespace {

void render_twelve_voices(benchmark::State& state) {
  const auto channels = static_cast<std::uint64_t>(state.range(0));
  auto [commands, render_commands] = make_render_queue();
  auto [render_returns, returns] = make_return_queue();
  auto shared = std::make_shared<SamplerShared>();
  shared->set_gain(0.8f);
  RenderState render(std::move(render_commands), std::move(render_returns), shared);
  std::vector<Sample> pads;
  for (std::size_t s = 0; s < sampler_slots; ++s) {
    std::vector<float> v(2 * 48000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.05f * static_cast<float>((i + s) % 17);
    pads.push_back(std::make_shared<const std::vector<float>>(std::move(v)));
  }
  std::vector<float> buffer(480 * channels);
  engine::BlockInfo info;
  info.channels = channels;
  std::int64_t period = 0;
  bench::BlockBudget budget(state);
  for (auto _ : state) {
    if (period++ % 90 == 0) {  // every pad restarts before its 100 periods of sound run out
      for (std::uint32_t s = 0; s < sampler_slots; ++s) {
        RenderCmd c = RenderCmd::play(s, pads[s]);
        (void)commands.push_from(c);
      }
    }
    render_sampler(render, buffer.data(), buffer.size(), info);
    benchmark::DoNotOptimize(buffer.data());
    Sample back;
    while (returns.pop(back)) back.reset();
  }
  budget.report();
}
BENCHMARK(render_twelve_voices)->Arg(2)->Arg(6);

}  // namespace
}  // namespace quorvel::studio
