// Host overhead of a chain of 8 gain plug-ins on 480-frame stereo blocks (10 ms at 48 kHz). The
// plug-in does only its gain, and the same 8 plug-ins called directly (process() on a prepared
// ProcessData, no host in between) are the baseline. Counters: "rt_share" is the wall time per
// block as a share of the 10 ms real-time budget; at the end the host's overhead per plug-in is
// printed as a share of that budget and as a share of the direct call's own time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "block_budget.hpp"
#include "quorvel/rack/com.hpp"
#include "quorvel/rack/instance.hpp"
#include "quorvel/rack/text.hpp"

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
  auto module = PluginModule::load(std::filesystem::path(QVT_PLUGIN_DIR) / "QvtPureGain.vst3");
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
    state.SkipWithError("cannot load QvtPureGain");
    return;
  }
  std::vector<float> buf(2 * frames, 0.25f);
  std::uint64_t block = 0;
  quorvel::bench::BlockBudget budget(state, budget_seconds);
  for (auto _ : state) {
    if (with_params) {
      for (auto& inst : chain.instances) inst.set_param(0, (block & 1) ? 0.5 : 0.5000001);
    }
    for (auto& p : chain.processors) p.process(buf, 2);
    benchmark::DoNotOptimize(buf.data());
    ++block;
  }
  budget.report();
  for (std::size_t i = 0; i < length; ++i)
    chain.instances[i].deactivate(std::move(chain.processors[i]));
}

void BM_Chain8Gain480(benchmark::State& state) {
  run_chain(state, 8, false);
}
void BM_Chain8Gain480WithParams(benchmark::State& state) {
  run_chain(state, 8, true);
}

// The baseline: the plug-ins' own process() called in a row on one prepared block.
void BM_Direct8Gain480(benchmark::State& state) {
  constexpr std::size_t length = 8;
  auto module = PluginModule::load(std::filesystem::path(QVT_PLUGIN_DIR) / "QvtPureGain.vst3");
  if (!module) return state.SkipWithError("cannot load QvtPureGain");
  auto cid = parse_cid_hex((*module)->classes().at(0).cid);
  std::vector<ComPtr<vst3::IComponent>> components;
  std::vector<ComPtr<vst3::IAudioProcessor>> processors;
  for (std::size_t i = 0; i < length; ++i) {
    ComPtr<vst3::IComponent> c;
    if ((*module)->factory()->createInstance(reinterpret_cast<const char*>(cid->data()),
                                             vst3::IComponent_iid.data(),
                                             c.put()) != vst3::kResultOk)
      return state.SkipWithError("createInstance failed");
    c->initialize(nullptr);
    auto p = c.query<vst3::IAudioProcessor>(vst3::IAudioProcessor_iid);
    vst3::ProcessSetup setup{vst3::kRealtime, vst3::kSample32, 8192, 48000.0};
    p->setupProcessing(&setup);
    c->setActive(1);
    p->setProcessing(1);
    components.push_back(std::move(c));
    processors.push_back(std::move(p));
  }
  std::vector<float> left(frames, 0.25f), right(frames, 0.25f);
  float* channels[2] = {left.data(), right.data()};
  vst3::AudioBusBuffers in{}, out{};
  in.numChannels = out.numChannels = 2;
  in.channelBuffers32 = out.channelBuffers32 = channels;
  vst3::ProcessData d{};
  d.processMode = vst3::kRealtime;
  d.symbolicSampleSize = vst3::kSample32;
  d.numSamples = static_cast<std::int32_t>(frames);
  d.numInputs = d.numOutputs = 1;
  d.inputs = &in;
  d.outputs = &out;
  quorvel::bench::BlockBudget budget(state, budget_seconds);
  for (auto _ : state) {
    for (auto& p : processors) p->process(&d);
    benchmark::DoNotOptimize(left.data());
  }
  budget.report();
  for (std::size_t i = 0; i < length; ++i) {
    processors[i]->setProcessing(0);
    components[i]->setActive(0);
    components[i]->terminate();
  }
}

// Keeps the median (or single) time per block of each benchmark.
class OverheadReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians[name] = r.GetAdjustedRealTime();
      else if (r.run_type == Run::RT_Iteration)
        singles[name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double time(const std::string& name) const {
    if (auto m = medians.find(name); m != medians.end()) return m->second;
    if (auto s = singles.find(name); s != singles.end()) return s->second;
    return 0.0;
  }
  std::map<std::string, double> medians, singles;
};

}  // namespace

BENCHMARK(BM_Direct8Gain480)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Chain8Gain480)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Chain8Gain480WithParams)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  OverheadReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Both times are in the benchmarks' unit (microseconds per block of 8 plug-ins).
  const double direct = reporter.time("BM_Direct8Gain480");
  for (const char* name : {"BM_Chain8Gain480", "BM_Chain8Gain480WithParams"}) {
    const double host = reporter.time(name);
    if (direct <= 0 || host <= 0) continue;
    const double per_plugin_us = (host - direct) / 8.0;
    std::printf(
        "%-28s host overhead per plug-in: %.4f %% of the 10 ms budget, %.2f x the "
        "direct call\n",
        name, 100.0 * per_plugin_us / (budget_seconds * 1e6), per_plugin_us / (direct / 8.0));
  }
  benchmark::Shutdown();
  return 0;
}
