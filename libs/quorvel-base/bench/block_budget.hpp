#pragma once
// The benchmarks' "share of the 10 ms budget": the wall time one block takes, over the block's
// length of real time (0.01 means the work takes 1 % of the audio thread's budget). Wall time,
// not CPU time: a block that waits or is preempted misses its deadline all the same.
//
//   BlockBudget budget(state);      // just before the timed loop
//   for (auto _ : state) { ... }
//   budget.report();                // adds the "rt_share" counter
#include <benchmark/benchmark.h>

#include <chrono>

namespace quorvel::bench {

class BlockBudget {
 public:
  explicit BlockBudget(benchmark::State& state, double block_seconds = 0.010)
      : state_(state), block_seconds_(block_seconds), start_(std::chrono::steady_clock::now()) {}

  // Wall time since construction per iteration, over one block.
  void report() {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    const double blocks = static_cast<double>(state_.iterations());
    state_.counters["rt_share"] = blocks > 0 ? elapsed.count() / (blocks * block_seconds_) : 0.0;
  }

 private:
  benchmark::State& state_;
  double block_seconds_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quorvel::bench
