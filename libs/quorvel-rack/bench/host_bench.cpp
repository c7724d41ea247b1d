// Host overhead of a chain of 8 gain plug-ins on 480-frame stereo blocks (10 ms at 48 kHz).
// The "rt_share" counter is the time per block as a share of the 10 ms real-time budget.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "quorvel/rack/instance.hpp"

using namespace quorvel::rack;

namespace {

constexpr std::size_t frames = 480;
constexpr double budget_seconds = 0.010;

struct Chain {
  std::vector<PluginInstance> instances;
  std::vector<PluginProcessor> processors;
};

Chain make_chain(std::size_t length) {
  Chain c;
  auto module = PluginModule::load(std::filesystem::path(QVT_PLUGIN_DIR) / "QvtGain.vst3");
  if (!module) return c;
  std::string cid = (*module)->classes().at(0).cid;
  for (std::size_t i = 0; i < length; ++i) {
    auto inst = PluginInstance::create(*module, cid, "VESKO DUO");
    if (!inst) return {};
    auto proc = inst->activate(48000.0, 8192);
    if (!proc) return {};
    c.instances.push_back(std::move(*inst));
    c.processors.push_back(std::move(*proc));
  }
  return c;
}

void run_chain(benchmark::State& state, std::size_t length, bool with_params) {
  Chain chain = make_chain(length);
  if (chain.processors.size() != length) {
    state.SkipWithError("cannot load QvtGain");
    return;
  }
  std::vector<float> buf(2 * frames, 0.25f);
  std::uint64_t block = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (with_params) {
      for (auto& inst : chain.instances) inst.set_param(0, (block & 1) ? 0.5 : 0.5000001);
    }
    for (auto& p : chain.processors) p.process(buf, 2);
    benchmark::DoNotOptimize(buf.data());
    ++block;
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // Wall time per block divided by the block's 10 ms: 0.01 means 1 % of the budget.
  state.counters["rt_share"] =
      elapsed.count() / (static_cast<double>(state.iterations()) * budget_seconds);
  for (std::size_t i = 0; i < length; ++i)
    chain.instances[i].deactivate(std::move(chain.processors[i]));
}

void BM_Chain8Gain480(benchmark::State& state) {
  run_chain(state, 8, false);
}
void BM_Chain8Gain480WithParams(benchmark::State& state) {
  run_chain(state, 8, true);
}

}  // namespace

BENCHMARK(BM_Chain8Gain480);
BENCHMARK(BM_Chain8Gain480WithParams);
BENCHMARK_MAIN();
