// The voice hook per 480-frame stereo block, as a share of the block's 10 ms: focus off; with
// RNNoise alone (no worker: the stage's own cost); with RNNoise and a ready worker (the ONNX
// engine on our unity test bundle); and with four of our gain plug-ins after it. The "rt_share"
// counter is the wall time per block divided by 10 ms.
//
// Two more time one block alone, the block in which the stage switches on: after the stage has
// run and been switched off (the hook swaps its used suppressor state for the fresh one the
// session made meanwhile), and the first block of a run that starts with the stage on. There
// "rt_share" is the mean of the timed blocks and "rt_share_max" the slowest, over 10 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "block_budget.hpp"
#include "quorvel/rack/instance.hpp"
#include "quorvel/rack/module.hpp"
#include "quorvel/studio/focus/deep_filter.hpp"
#include "quorvel/studio/focus/focus_worker.hpp"
#include "tests/focus_support.hpp"

using namespace focus_test;

namespace {

std::vector<std::uint8_t> unity_bundle() {
  std::ifstream in(std::filesystem::path(FOCUS_TEST_MODELS) / "focus-unity.tar.gz",
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Gains {
  std::vector<quorvel::rack::PluginInstance> instances;
  std::vector<quorvel::rack::PluginProcessor> processors;
};

Gains gain_plugins(int count) {
  Gains g;
  auto module =
      quorvel::rack::PluginModule::load(std::filesystem::path(FOCUS_TEST_PLUGINS) / "QvtGain.vst3");
  if (!module) return g;
  const auto cid = (*module)->classes().at(0).cid;
  for (int i = 0; i < count; ++i) {
    auto inst = quorvel::rack::PluginInstance::create(*module, cid, "VESKO DUO");
    if (!inst) return g;
    g.instances.push_back(std::move(*inst));
  }
  for (auto& inst : g.instances) {
    auto proc = inst.activate(48000.0, 8192);
    if (proc) g.processors.push_back(std::move(*proc));
  }
  return g;
}

void run(benchmark::State& state, bool focus, bool worker, int plugins) {
  Cells cells;
  cells.on->store(focus);
  cells.amount->store(0.5f);
  auto factory = make_rnnoise_suppressor_factory();
  if (!factory) {
    state.SkipWithError("RNNoise");
    return;
  }
  FocusLink link;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(unity_bundle());
  if (focus && worker) {
    FocusWorkerSetup setup;
    setup.create_engine = [bytes]() {
      DeepFilterOptions o;
      o.bundle = *bytes;
      o.runtime_library = FOCUS_TEST_ORT;
      return create_deep_filter_engine(o);
    };
    setup.event_log = [](std::string_view) {};
    link = start_focus_worker(std::move(setup), [](std::string_view) {});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!link.worker_ready() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!link.worker_ready()) {
      state.SkipWithError("worker not ready");
      return;
    }
  }
  Gains gains = gain_plugins(plugins);
  auto vp = make_processor(cells, *factory, std::move(link), nullptr, std::move(gains.processors));
  std::vector<float> block(2 * 480);
  std::uint32_t n = 0;
  quorvel::bench::BlockBudget budget(state);
  for (auto _ : state) {
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = 0.01f * static_cast<float>((n + i) % 200) - 1.0f;
    vp->process(block.data(), block.size(), 2);
    benchmark::DoNotOptimize(block.data());
    ++n;
  }
  budget.report();
  vp.reset();
}

void fill_block(std::vector<float>& block) {
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = 0.01f * static_cast<float>(i % 200) - 1.0f;
}

// Times `timed` alone after `untimed` on every iteration.
template <class Untimed, class Timed>
void time_one_block(benchmark::State& state, Untimed untimed, Timed timed) {
  double total = 0.0, slowest = 0.0;
  for (auto _ : state) {
    untimed();
    const auto began = std::chrono::steady_clock::now();
    timed();
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.SetIterationTime(s);
    total += s;
    slowest = std::max(slowest, s);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rt_share"] = n > 0 ? total / n / 0.010 : 0.0;
  state.counters["rt_share_max"] = slowest / 0.010;
}

// The block that switches the stage on: in a run that has used the stage and switched it off,
// or (`new_run`) the first block of a run that starts with it on.
void switch_on_block(benchmark::State& state, bool new_run) {
  Cells cells;
  cells.amount->store(0.5f);
  auto factory = make_rnnoise_suppressor_factory();
  if (!factory) {
    state.SkipWithError("RNNoise");
    return;
  }
  auto vp = make_processor(cells, *factory);
  std::vector<float> block(2 * 480);
  time_one_block(
      state,
      [&] {
        fill_block(block);
        if (new_run) {
          vp.reset();
          vp = make_processor(cells, *factory);  // the graph build, on the session thread
          return;
        }
        cells.on->store(true);
        vp->process(block.data(), block.size(), 2);  // the stage runs on its state
        cells.on->store(false);
        vp->process(block.data(), block.size(), 2);
        (void)vp->supply()->refill();  // the session's turn: the used state freed, a fresh one made
        cells.on->store(true);
        fill_block(block);
      },
      [&] { vp->process(block.data(), block.size(), 2); });
}

void BM_SwitchOnBlock(benchmark::State& state) {
  switch_on_block(state, false);
}
void BM_FirstBlockOfRunWithFocusOn(benchmark::State& state) {
  switch_on_block(state, true);
}

void BM_FocusOff(benchmark::State& state) {
  run(state, false, false, 0);
}
void BM_RnnoiseStage(benchmark::State& state) {
  run(state, true, false, 0);
}
void BM_RnnoiseWithReadyWorker(benchmark::State& state) {
  run(state, true, true, 0);
}
void BM_RnnoiseWorkerAndFourGains(benchmark::State& state) {
  run(state, true, true, 4);
}

}  // namespace

BENCHMARK(BM_FocusOff)->UseRealTime();
BENCHMARK(BM_RnnoiseStage)->UseRealTime();
BENCHMARK(BM_RnnoiseWithReadyWorker)->UseRealTime();
BENCHMARK(BM_RnnoiseWorkerAndFourGains)->UseRealTime();
// Every iteration makes a suppressor state untimed: a fixed count keeps the run short.
BENCHMARK(BM_SwitchOnBlock)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstBlockOfRunWithFocusOn)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);
