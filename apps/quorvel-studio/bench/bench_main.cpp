// The one entry point of the application's benchmarks.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
